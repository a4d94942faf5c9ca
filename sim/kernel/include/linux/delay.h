#ifndef VEXA_SIMK_LINUX_DELAY_H
#define VEXA_SIMK_LINUX_DELAY_H

#ifdef __cplusplus
extern "C" {
#endif

void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);

#ifdef __cplusplus
}
#endif

#endif
