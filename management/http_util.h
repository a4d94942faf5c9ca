// Small socket and file routines of the web server that the firmware download uses too.
#ifndef VEXA_MANAGEMENT_HTTP_UTIL_H
#define VEXA_MANAGEMENT_HTTP_UTIL_H

#include "platform/types.h"

// 1 when the socket has a peer, or when asking fails for another reason than "not
// connected"; 0 when it is not connected (the error is printed).
u8 Is_Connected(i32 socket);
// send() on a socket that Is_Connected accepts; -1 without sending otherwise.
i32 _HttpSafeSend(i32 socket, const void* data, i32 length, i32 flags);
// Case-blind match of the start of name against pattern: '?' any character, '*' ends the
// comparison with success; the name may go on behind the pattern.
u8 _HttpFileNameCompare(const char* name, const char* pattern);
// First non-directory entry of the board directory matching pattern (copied into found,
// of at least 256 bytes, when given): 1, else 0.
u8 _HttpFileFind(const char* directory, const char* pattern, char* found);
// Removes every file of /home matching pattern; 1.
u8 _HttpMaskFileDelete(const char* pattern);
// File name of an upload: the text up to the first "\r\n", behind its last backslash or
// slash, without surrounding double quotes. name must hold 256 bytes. 1, or 0 when either
// is missing or the name is empty, holds no '.' or is not one plain file-name component.
u8 _HttpGetFileName(const char* source, char* name);

#endif
