/* simboard's own board drivers (not part of the line driver): the LED device, the
 * boot-environment device with its flash image, the physical-memory window and the Ethernet
 * driver's private requests. Each registers its control commands. */
#ifndef VEXA_SIM_DEVICES_H
#define VEXA_SIM_DEVICES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Majors of simboard's own devices (the line driver's are 245, 247, 249, 250, 251). */
#define SIM_MAJOR_GPIO 245 /* the line driver's GPIO device, or simboard's stand-in for it */
#define SIM_MAJOR_MEM 1
#define SIM_MAJOR_LED 240
#define SIM_MAJOR_BOOTENV 241

/* LED device "/dev/devled": records every byte written. Repeats of the byte it shows may be
 * counted by the writers in the repeat page at pagePath (platform/board_dev_wire.h; NULL or
 * a page that cannot be made: every write comes as a call). */
int sim_led_init(const char* pagePath);
void sim_led_power_up(void);
/* For an open of the LED device: a descriptor of the repeat page (the caller closes it) and
 * the offset of the opened descriptor's word; -1 for any other device or without a page. */
int sim_led_page_slot(unsigned int major, uint32_t* offset);
/* The server carried out a posted call on the descriptor of that word. */
void sim_led_page_done(uint32_t offset);
/* The descriptor of that word was closed: the word is free again. */
void sim_led_page_release(uint32_t offset);

/* Boot environment: flash image file (created erased, with the shipped variables, when
 * missing). */
#define SIM_FLASH_SECTORS 64
#define SIM_FLASH_SECTOR_SIZE 0x10000
#define SIM_FLASH_ENV_SECTOR 2
int sim_bootenv_init(const char* flashImage);
/* Reloads the variables from flash (power-up). */
void sim_bootenv_power_up(void);
/* A boot variable's value into out; 0, or -1 when it does not exist. */
int sim_bootenv_get(const char* name, char* out, size_t size);
/* The network settings (host order) from the boot variables; 0 for an absent one. */
void sim_bootenv_netinfo(uint32_t* ip, uint32_t* gw, uint32_t* mask);

/* Physical memory "/dev/mem": register window and DSP memory areas in a file. */
#define SIM_PHYS_REG_BASE 0x10000000u
#define SIM_PHYS_REG_LEN 0x200000u
#define SIM_PHYS_MSP_BASE 0x07F00000u
#define SIM_PHYS_MSP_LEN 0x100000u
#define SIM_PHYS_SMI_BASE 0x08000000u
#define SIM_PHYS_SMI_LEN 0x10000u
int sim_physmem_init(const char* imageFile);
/* For an mmap request on a file opened with flags: a descriptor of the backing file (the
 * caller closes it) and the offset of phys in it; 0 or -errno. */
/* Shows a model's registers in the register window (the window is a file: a mapping reads
 * what the models last put there; writes through a mapping do not reach the models). */
void sim_physmem_mirror(uint32_t phys, const void* data, size_t length);
int sim_physmem_map(int flags, uint32_t phys, uint32_t length, int prot, int* fd, uint32_t* offset);

/* Ethernet driver private requests, served on the current user request (sim_ureq): the
 * interface request in its first ifrLen bytes, the buffer it names after them. */
int sim_eth_init(void);
void sim_eth_power_up(void);
long sim_eth_request(unsigned int request, size_t ifrLen);
/* Where the default gateway comes from (host order); NULL: the boot variable "gatewayip". */
void sim_eth_set_gateway_source(uint32_t (*fn)(void));

#ifdef __cplusplus
}
#endif

#endif
