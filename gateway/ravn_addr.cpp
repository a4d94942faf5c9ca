#include "gateway/ravn_addr.h"

char g_szRAVPIpAddr[20] = "";
u32 g_dwRAVPIpAddr = 0;
char g_szRAVPMacAddr[20] = "";
u8 g_oRAVPMacAddr[6] = {0, 0, 0, 0, 0, 0};
