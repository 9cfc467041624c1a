// Helper functions the module exports under their own names.
#pragma once

#include "module/export.h"

// The records travel by value; their layout is the rules' own, so the units
// that define or call these helpers include the rule headers themselves.
struct IpPortFilterEntry;
struct MacFilterEntry;

MODULE_EXPORT void format_trans(char *ruleText, char *out128);
MODULE_EXPORT int isValueInArr(int value, const int *arr, int len);
MODULE_EXPORT int sche_ip_del(IpPortFilterEntry rule);
MODULE_EXPORT int sche_mac_del(MacFilterEntry rule);
MODULE_EXPORT void showtime(char *weekOut, char *timeOut, const unsigned char *key, int protocol,
                            int portFrom, int portTo, const char *kind);
