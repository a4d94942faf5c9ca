// The board's small HTTP/1.0 server: one thread, four socket records (0 listens), files of
// /home/http with $$NAME$$ page variables, password access trusted per peer address, form
// posts and multipart uploads handed to three callbacks.
#ifndef VEXA_MANAGEMENT_HTTP_SERVER_H
#define VEXA_MANAGEMENT_HTTP_SERVER_H

#include "platform/types.h"

enum : i32 {
    HTTPSOCKETSTATE_NOTINUSE = 0,
    HTTPSOCKETSTATE_LISTENING = 1,
    HTTPSOCKETSTATE_SENDING = 2,
    HTTPSOCKETSTATE_RECEIVING = 3,
};
enum : i32 { HTTP_FT_HTM = 0, HTTP_FT_GIF, HTTP_FT_JPG, HTTP_FT_PNG, HTTP_FT_JS, HTTP_FT_CSS };

constexpr i32 HTTP_MAX_SOCKETS = 4;
constexpr i32 HTTP_MAX_POST_VARS = 50;
constexpr i32 HTTP_MULTIPART_BUF = 2000;
constexpr u32 HTTP_AUTH_PERIOD = 300; // seconds a correct password is trusted
constexpr u32 HTTP_EXPIRY = 5;        // seconds a connection may idle

struct HttpPostVars {
    char* apszName[HTTP_MAX_POST_VARS];
    char* apszValue[HTTP_MAX_POST_VARS];
    i32 iCount;
    char szRedirect[200];
};

struct HttpMultipartInfo {
    char szBoundary[80];
    u8 oUploadFlags;
    i32 iWriteLocation;
    HttpPostVars xVars;
    char* pszUploadFileName;
    char szResultPage[128];
    i32 iUploadType;
    i32 iUploadSubType;
    u8 bSkipFile; // file data of a part that is not kept is passed over
};

struct HttpSocket {
    i32 iSocket;
    i32 hssState;
    u32 dwExpiry; // monotonic second after which the connection is closed
    u8* pucData;
    i32 iDataLength;
    i32 iBufferSize;
    i32 iExpansionLeft;
    i32 iFile;
    i32 iFileType;
    u8 bSubstitute;
    u8 bHeaderSent;
    u8 bRawDataSend;
    HttpMultipartInfo* pxMultipartInfo;
    u32 dwPeer;       // peer's IPv4 address, host order
    i32 iContentLeft; // bytes of the announced length still to send
    u8 bRestricted;   // peer not trusted: only harmless page variables
};

struct HttpSubstVar {
    const char* pszName;
    char szValue[200];
};

typedef i32 (*HttpSubstCallback)(HttpSubstVar*);
typedef i32 (*HttpPostCallback)(HttpSocket*, HttpPostVars*, const char*);
typedef i32 (*HttpFileUploadCallback)(i32, i32, const char*, u8, const u8*, i32);

extern i32 g_bWebserverRunning;
extern i32 g_bKillWebserver;
extern u8 g_bAuthenticationOn;
extern u32 g_dwAuthenticatedNode;
extern u32 g_dwAuthenticationExpirationTime;
extern char HttpTempFileBuf[2049];
// Monotonic seconds; tests step it.
extern u32 (*g_pfnHttpClock)(void);

i32 HttpWebserverShutdown();
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb);
HttpPostCallback HttpPostRegister(HttpPostCallback cb);
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb);
u32 HttpSetRcvBufSize(u32 size);
u8 _HttpLoadFile(const char* name);
void _HttpRedirect(HttpSocket* s, const char* target);
i32 _HttpStartServer(); // the thread, as HttpWebserverStart starts it

// What a received request asks for, from the buffer alone.
enum HttpRequestKind : i32 {
    HTTP_REQ_WAIT = 0, // request line not complete yet
    HTTP_REQ_GET = 1,  // path filled in
    HTTP_REQ_POST = 2,
    HTTP_REQ_UNDECODABLE = -1,
    HTTP_REQ_NO_FILENAME = -2,
    HTTP_REQ_UNKNOWN = -3,
};
// Parses buf (len bytes); a GET's path (without its leading "/", "index.htm" for "/") goes
// into path of pathSize bytes; a path that does not fit is undecodable.
i32 HttpParseRequest(const char* buf, i32 len, char* path, i32 pathSize);
// File type of a name, or -1 when it may not be served.
i32 HttpFileType(const char* name);
// Authentication of a peer at monotonic second now (renews its period): 1 passes.
u8 _HttpCheckAuthentication(u32 peer, u32 now);
// Replaces page variables of the L bytes of text in buf (M > L bytes); restricted lets
// only harmless names through. Returns the new text length; *used the bytes consumed.
i32 _HttpSubstVariables(char* buf, i32 L, i32 M, u8 restricted, i32* used);
// True for a page variable that an untrusted peer may see.
bool HttpIsPublicVariable(const char* name);

// Posts (form decoding and multipart parsing).
void _HttpProcessPost(HttpSocket* s);
void _HttpProcessMultipartPost(HttpSocket* s);
void _HttpDecodeString(char* text);
const u8* _HttpFindMultipartBoundary(const u8* buffer, i32 length, const char* boundary);
void _HttpNotifyPostVars(HttpSocket* s, HttpPostVars* vars, const char* resultPage);
void _HttpFreePostVars(HttpPostVars* vars);
const char* _HttpStrStrNoCase(const char* hay, const char* needle);
// Password tries: 1 when the peer may try now; failures are counted per address.
u8 HttpPasswordTryAllowed(u32 peer, u32 now);
void HttpPasswordTryFailed(u32 peer, u32 now);
// Seconds until a peer whose tries are used up may try again; 0 when it may try now.
u32 HttpPasswordTryWait(u32 peer, u32 now);
// The peer whose page is being filled in (page variables that depend on the peer).
extern u32 g_dwHttpPagePeer;
void HttpPasswordTriesReset();

// Engine internals used by posts.
void _HttpCloseSocket(HttpSocket* s);
void _HttpStartSendOpenFile(HttpSocket* s);

// Page callbacks.
i32 DefaultWebSubstCallback(HttpSubstVar* v);
i32 DefaultWebPostCallback(HttpSocket* s, HttpPostVars* vars, const char* page);
i32 DefaultWebFileUploadCallback(i32, i32, const char*, u8, const u8*, i32);
i32 LogView(HttpSocket* s, HttpPostVars* vars);
// True when the key's value must never be shown (passwords, keys, the password check).
bool HttpIsSecretKey(const char* name);
// True when name is one of the board's page names (a redirect may go there).
bool HttpIsBoardPage(const char* name);

#endif
