/* The line devices' answer page: simboard publishes, for each line device, the answers of
 * the reads that find nothing (empty D and B receive rings, no primitive from layer 1, the
 * deactivation-timer flag clear) and of the line-state read, in a page of the board root
 * that the board-device layer maps (layout in platform/board_dev_wire.h). Such a read is
 * then answered without a request; any other read still goes to the driver.
 *
 * The page is rewritten after every interrupt handler run and every call on a line device,
 * with the driver's state read under the interrupt lock, so it never shows an answer the
 * driver would not have given at that moment. */
#ifndef VEXA_SIM_LINEPAGE_H
#define VEXA_SIM_LINEPAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (or takes over) the page file and maps it. 0 or -1. */
int sim_linepage_open(const char* path);
void sim_linepage_close(void);
/* For a line device's major: a descriptor of the page file (the caller closes it) and the
 * offset of the line's slot; -1 for any other device or without a page. */
int sim_linepage_slot(unsigned int major, uint32_t* offset);
/* Rewrites the slots whose answers changed. */
void sim_linepage_publish(void);
/* The driver was loaded (1) or unloaded (0): every slot gets a new generation, so that
 * descriptors opened on the old driver are asked through the channel again. */
void sim_linepage_driver(int loaded);

#ifdef __cplusplus
}
#endif

#endif
