// A received HTTP request buffer: the request-line parse, then the form decoding of its body
// and the multipart boundary search over it, as the server applies them to a peer's bytes.
// The input is copied to a buffer of its own size, so a read past it fails at once.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "management/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0; // the server reads at least a byte into a smaller buffer
    std::vector<char> buf(data, data + size);
    char path[128];
    HttpParseRequest(buf.data(), (i32)size, path, (i32)sizeof path);

    // The body: a boundary taken from the first line, searched for in the rest.
    const u8* body = reinterpret_cast<const u8*>(buf.data());
    size_t nl = 0;
    while (nl < size && data[nl] != '\n')
        ++nl;
    std::string boundary(reinterpret_cast<const char*>(data), nl < 70 ? nl : 70);
    boundary.erase(std::find(boundary.begin(), boundary.end(), '\0'), boundary.end());
    if (!boundary.empty() && nl < size)
        _HttpFindMultipartBoundary(body + nl + 1, (i32)(size - nl - 1), boundary.c_str());

    // The form decoding works on a NUL-terminated text in place.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    _HttpDecodeString(text.data());
    return 0;
}
