// Host framework interface: what the module calls in libruvolib.
// The device's own library takes exactly these prototypes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*HookHandler)(void *conn, void *request, void *replyTo);

int ruvo_hook_register(const char *name, HookHandler handler);
char *websGetVar(void *request, const char *name, const char *defaultValue);
int websGetCfgResponse(void *conn, void *replyTo, const char *text);
int websSetCfgResponse(void *conn, void *replyTo, const char *first, const char *second);
int getLanIp(char *buf32);
int getLanNetmask(char *buf32);
int getNthValueSafe(int index, const char *text, char delimiter, char *out, int outSize);
int splitString2Arr_v2(const char *text, char *slots, int slotCount, int slotWidth, char delimiter);
int string_to_hex(const char *hexText, unsigned char *out, int digits);
int get_Create_Time(char *buf32);

#ifdef __cplusplus
}
#endif
