// Line-device wrappers. The results of the device calls are not looked at: the driver
// answers in the buffer and an empty answer is 0xFF in its first byte.
#include "isdn/peb_task.h"

#include "isdn/isdn_ports.h"
#include "platform/board_dev.h"

int PEB_LineDevice(u8 line)
{
    switch (line) {
    case 0:
        return isacmod1;
    case 1:
        return isacmod2;
    case 2:
        return isacmod3;
    case 3:
        return isacmod4;
    default:
        return -1;
    }
}

void PEB_task_write(u8 command, u8 byte, u8 line)
{
    int fd = PEB_LineDevice(line);
    if (fd < 0)
        return;
    brd_write(fd, &byte, 1, command);
}

int PEB_task_tx_data_write(u8 command, const u8* buffer, size_t dataLen, u8 line)
{
    int fd = PEB_LineDevice(line);
    if (fd < 0)
        return -1;
    return brd_write(fd, buffer, dataLen, command);
}

void PEB_task_read(u8 command, u8* buffer, size_t bufSize, u8 line)
{
    if (bufSize == 0)
        return;
    // A device that cannot answer reads as "nothing there".
    buffer[0] = 0xFF;
    int fd = PEB_LineDevice(line);
    if (fd < 0)
        return;
    if (brd_read(fd, buffer, bufSize, command) < 0)
        buffer[0] = 0xFF;
}
