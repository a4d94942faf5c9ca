/* Command codes of the line devices: the count of a read or write on isacmod1..4 names what
 * is read or written. Shared by the driver and the ISDN stack that drives it. */
#ifndef VEXA_ISACMOD_PEB_CMDS_H
#define VEXA_ISACMOD_PEB_CMDS_H

#define PEB_RD_DFRAME 0xA1
#define PEB_RD_PRIMITIVE 0xA2
#define PEB_RD_STATE 0xA3
#define PEB_RD_BFRAME 0xA4
#define PEB_RD_TDR_FLAG 0xA5
#define PEB_WR_DFRAME 0xA1
#define PEB_WR_STATE 0xA2
#define PEB_WR_BFRAME 0xA3
#define PEB_WR_BCH_RESET 0xA4
#define PEB_WR_TDR_EXPIRY 0xA5

#endif
