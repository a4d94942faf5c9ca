// The console's IP configuration dialogue (registration mode, DHCP or fixed address, own
// address, gateway, mask, the main board's address, VLAN and priority tags; then save with a
// restart, or leave) and the factory network defaults. Maintenance thread only.
#ifndef VEXA_MANAGEMENT_MNT_IPCFG_H
#define VEXA_MANAGEMENT_MNT_IPCFG_H

#include "management/mnt_edit.h"
#include "platform/types.h"

// The collected answers (empty until answered).
struct IPCFG_ANSWERS {
    char mode[32], dhcp[32], ip[32], gw[32], sn[32], mp[32], vtag[32], ptag[32];
};
extern IPCFG_ANSWERS g_ipcfg;

// The boot server a fixed-address configuration gives the boot loader.
#define IPCFG_BOOT_SERVER "192.168.123.29"

// Starts the dialogue: answers emptied, the first question, state 1.
void uart_ConfigureSetting(void);
void uart_print_ipcfg(void);
void uart_IPCFG_SaveReset(void);
void set_default_and_display(void);
i32 uart_check_ipaddr(const char* text);
i32 uart_check_vlanid(const char* text);
i32 uart_check_ptag(const char* text);

#endif
