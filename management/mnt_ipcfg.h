// The console's IP configuration dialogue (registration mode, DHCP or fixed address, own
// address, gateway, mask, the main board's address, VLAN and priority tags; then save with a
// restart, or leave) and the factory network defaults. Maintenance thread only.
#ifndef VEXA_MANAGEMENT_MNT_IPCFG_H
#define VEXA_MANAGEMENT_MNT_IPCFG_H

#include "management/mnt_edit.h"
#include "platform/types.h"

// The collected answers, each up to 31 characters, empty until answered: the registration
// mode ("LOCAL", "LOCALREMOTE" or "REMOTE"), DHCP ("Y" or "N"), own address, gateway, subnet
// mask, the main board's address (dotted texts), the VLAN and priority tags (decimal, empty
// for none).
#define IPCFG_ANSWER_SIZE 32
extern char cfg_mode[IPCFG_ANSWER_SIZE];
extern char cfg_dhcp[IPCFG_ANSWER_SIZE];
extern char cfg_ip[IPCFG_ANSWER_SIZE];
extern char cfg_gw[IPCFG_ANSWER_SIZE];
extern char cfg_sn[IPCFG_ANSWER_SIZE];
extern char cfg_mp[IPCFG_ANSWER_SIZE];
extern char cfg_vtag[IPCFG_ANSWER_SIZE];
extern char cfg_ptag[IPCFG_ANSWER_SIZE];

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
