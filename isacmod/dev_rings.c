/* Fixed-length record rings (shared by the driver and the application's ISDN stack).
 *
 * One writer and one reader per ring: a put stores its bytes before it moves front, a take
 * copies them before it moves rear, so the two sides may run in different contexts. */
#include "dev_rings.h"

void DEV_BRI_InitQueueCmd(DEV_FIXED_Q* queue)
{
    queue->front = 0;
    queue->rear = 0;
}

u8 DEV_BRI_PossibleFixedEnqueue(const DEV_FIXED_Q* queue, u16 size)
{
    u16 front = queue->front & 0xFF;
    u16 rear = queue->rear & 0xFF;
    u16 nf = (u16)((front + size) & 0xFF);

    if (front == rear)
        return 1;
    if (nf == rear)
        return 0;
    if (front + size > 255) /* the put wraps */
        return nf < rear ? 1 : 0;
    if (front < rear)
        return nf <= rear ? 1 : 0;
    return nf >= rear ? 1 : 0;
}

u8 DEV_BRI_FixLenEnqueue(DEV_FIXED_Q* queue, u8 data1, u8 data2, u8 data3, u8 data4)
{
    u16 front = queue->front & 0xFF;

    if (!DEV_BRI_PossibleFixedEnqueue(queue, DEV_RING_RECORD))
        return 0;
    queue->data[front] = data1;
    queue->data[(front + 1) & 0xFF] = data2;
    queue->data[(front + 2) & 0xFF] = data3;
    queue->data[(front + 3) & 0xFF] = data4;
    /* the bytes are stored before the reader can see them */
    __atomic_store_n(&queue->front, (u16)((front + DEV_RING_RECORD) & 0xFF), __ATOMIC_RELEASE);
    return 1;
}

u8 DEV_BRI_CheckCmd(const DEV_FIXED_Q* queue)
{
    u16 front = __atomic_load_n(&queue->front, __ATOMIC_ACQUIRE) & 0xFF;
    u16 rear = queue->rear & 0xFF;

    if (front == rear)
        return 0;
    return ((front - rear) & 0xFF) > 3 ? 1 : 0;
}

void DEV_BRI_Get4ByteFromHDLCQueue(DEV_FIXED_Q* queue, u8* cmd)
{
    u16 rear = queue->rear & 0xFF;

    cmd[0] = queue->data[rear];
    cmd[1] = queue->data[(rear + 1) & 0xFF];
    cmd[2] = queue->data[(rear + 2) & 0xFF];
    cmd[3] = queue->data[(rear + 3) & 0xFF];
    __atomic_store_n(&queue->rear, (u16)((rear + DEV_RING_RECORD) & 0xFF), __ATOMIC_RELEASE);
}
