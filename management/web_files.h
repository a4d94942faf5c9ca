// Web-file and voice-prompt containers (HtmlMergeFile): a file count (u16), then entries of
// a header length H = 4 + name length (u16), a data size (u32), the name (no terminator)
// and the data; all numbers big-endian. The end entry ("zHtmlEnd.dat" for web files,
// "prompt.ver" for prompts) always carries 200 bytes of data, whatever its size says, and
// ends the container. Paths are board paths.
#ifndef VEXA_MANAGEMENT_WEB_FILES_H
#define VEXA_MANAGEMENT_WEB_FILES_H

#include "platform/types.h"

#define HTML_END_NAME "zHtmlEnd.dat"
#define PROMPT_END_NAME "prompt.ver"
constexpr u32 HTML_END_DATA = 200; // bytes the reader takes for the end entry
constexpr u32 HTML_NAME_MAX = 255;

// 1 every file of the container written to /home/http, else 0; the container stays.
i32 _HttpCommonHtmlProcess(const char* path);
// 1 every file written to "/nand1/ppt/<subType>", else 0; the container is removed
// whenever it could be opened.
i32 QEVPromptProcess(i32 subType, const char* path);
// Builds a container of the directory's files (kind 0 web files, 1 prompts); 1 or 0.
i32 MakeHtmlMergeFile(const char* dir, const char* target, i32 kind);

#endif
