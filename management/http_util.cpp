// Socket and file routines shared by the web server and the firmware download.
#include "management/http_util.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board_root.h"
#include "platform/mt_print.h"

// Carries out the socket and file chores of web serving: sending only after a peer check, finding
// and deleting files by wildcard, and cutting a bare file name out of upload text. Deletion
// repeats the directory search, and the search puts its candidates through the name comparison, so
// one routine decides what a pattern means. No state is kept between calls; names found go into
// the caller's buffer of 256 bytes.
u8 Is_Connected(i32 socket)
{
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    if (getpeername(socket, (struct sockaddr*)&a, &len) == 0)
        return 1;
    int e = errno;
    mt_printf("Is_Connected [%d] error [%s]\r\n", socket, strerror(e));
    return e == ENOTCONN ? 0 : 1;
}

i32 _HttpSafeSend(i32 socket, const void* data, i32 length, i32 flags)
{
    if (!Is_Connected(socket))
        return -1;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
    // process. A negative length becomes 0, since as size_t it would be huge.
    return (i32)send(socket, data, (size_t)(length > 0 ? length : 0), flags | MSG_NOSIGNAL);
}

u8 _HttpFileNameCompare(const char* name, const char* pattern)
{
    if (name == nullptr || pattern == nullptr)
        return 0;
    // A '*' counts towards the length, so "app*" needs at least one character behind "app".
    if (strlen(name) < strlen(pattern)) {
        mt_printf("file compare error 3\r\n");
        return 0;
    }
    if (*pattern == '\0') {
        mt_printf("file compare error 2\r\n");
        return 0;
    }
    for (; *pattern; ++pattern, ++name) {
        if (*pattern == '*')
            return 1;
        if (*pattern != '?' && tolower((unsigned char)*pattern) != tolower((unsigned char)*name))
            return 0;
    }
    return 1;
}

u8 _HttpFileFind(const char* directory, const char* pattern, char* found)
{
    if (directory == nullptr || pattern == nullptr)
        return 0;
    std::string dir = brd_path(directory);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    u8 hit = 0;
    while (struct dirent* e = readdir(d)) {
        struct stat st;
        std::string full = dir + "/" + e->d_name;
        // lstat does not follow links, so a link to a directory still counts as a file.
        if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (_HttpFileNameCompare(e->d_name, pattern)) {
            if (found)
                snprintf(found, 256, "%s", e->d_name);
            hit = 1;
            break;
        }
    }
    closedir(d);
    return hit;
}

u8 _HttpMaskFileDelete(const char* pattern)
{
    char name[256];
    while (_HttpFileFind("/home", pattern, name)) {
        std::string full = brd_path(std::string("/home/") + name);
        // Each search starts afresh, so a file that cannot be removed would be found again
        // endlessly.
        if (unlink(full.c_str()) != 0)
            break;
    }
    return 1;
}

u8 _HttpGetFileName(const char* source, char* name)
{
    if (source == nullptr || name == nullptr)
        return 0;
    const char* end = strstr(source, "\r\n");
    if (end == nullptr)
        end = source + strlen(source);
    const char* start = source;
    for (const char* p = source; p < end; ++p)
        if (*p == '\\' || *p == '/')
            start = p + 1;
    if (start < end && *start == '"')
        ++start;
    // For "C:\fw\a.rom" in quotes, start is already behind the last backslash and only the closing
    // quote goes here, leaving a.rom.
    while (end > start && end[-1] == '"')
        --end;
    size_t n = (size_t)(end - start);
    if (n > 255)
        n = 255;
    memcpy(name, start, n);
    name[n] = '\0';
    mt_printf("Find name [%s] == > [%s]\r\n", source, name);
    if (n == 0 || strchr(name, '.') == nullptr || strcmp(name, "..") == 0 || strpbrk(name, "\"\r\n") != nullptr)
        return 0;
    return 1;
}
