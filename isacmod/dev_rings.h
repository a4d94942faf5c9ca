/* Fixed-length record rings and frame slots: one layout in the driver and in the
 * application's ISDN stack. Records and slots never cross the device interface as they are;
 * frames and primitives cross it in the driver's serialised forms. */
#ifndef VEXA_ISACMOD_DEV_RINGS_H
#define VEXA_ISACMOD_DEV_RINGS_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#ifndef VEXA_BASIC_TYPES
#define VEXA_BASIC_TYPES
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_RING_BYTES 256
#define DEV_RING_RECORD 4
#define DEV_DFRAME_MAX 266  /* bytes of a D-channel frame slot */
#define DEV_BFRAME_MAX 1536 /* bytes of a B-channel frame slot */

#define DEV_SLOT_FREE 0xFE /* free transmit slot, or good received frame */
#define DEV_SLOT_BUSY 0x01 /* transmission in progress, or bad received frame */

/* A byte ring of four-byte records: one writer moves front, one reader moves rear. */
typedef struct _fixed_queue {
    u16 front; /* write index, 0-255 */
    u16 rear;  /* read index, 0-255 */
    u8 data[DEV_RING_BYTES];
    u8 qname[20]; /* set by the application, left empty by the driver */
} DEV_FIXED_Q;

/* D-channel frame slot. */
typedef struct {
    u8 status;
    u8 _reserved1;
    u16 length; /* transmit: bytes still to send; receive: length counted by the chip */
    u16 addr;   /* transmit: index of the next byte; receive: bytes stored so far */
    u8 buf[DEV_DFRAME_MAX];
} DEV_PEB_buf;

/* B-channel frame slot. */
typedef struct {
    u8 status;
    u16 length;
    u16 addr;
    u8 buf[DEV_BFRAME_MAX];
} DEV_BCH_buf;

void DEV_BRI_InitQueueCmd(DEV_FIXED_Q* queue);
u8 DEV_BRI_PossibleFixedEnqueue(const DEV_FIXED_Q* queue, u16 size);
u8 DEV_BRI_FixLenEnqueue(DEV_FIXED_Q* queue, u8 data1, u8 data2, u8 data3, u8 data4);
u8 DEV_BRI_CheckCmd(const DEV_FIXED_Q* queue);
void DEV_BRI_Get4ByteFromHDLCQueue(DEV_FIXED_Q* queue, u8* cmd);

#ifdef __cplusplus
}
#endif

#endif
