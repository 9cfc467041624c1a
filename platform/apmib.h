// Configuration store interface: what the module calls in libapmib.
// The device's own library takes exactly these prototypes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int apmib_get(int id, void *buf);
int apmib_set(int id, void *buf);
int apmib_update_web(int type);

#ifdef __cplusplus
}
#endif
