/* The engine's flat interface: plain functions over handles, numbers, texts
 * and function pointers, through which a host (the Node module, or a program
 * in C) reaches the engine. No class crosses it; a C compiler can include it.
 *
 * Texts: `char` texts are UTF-8; `wchar_t` texts are the platform's wide form
 * (one code point per wchar_t). Every text argument is copied before the call
 * returns, so the host's buffers may go right after it. A text argument that
 * a function needs is required: empty text is allowed, a null pointer is not,
 * and the creation functions answer null for it.
 *
 * Threads: the host calls every function from one thread of its own (its loop
 * thread); the interface takes no lock for its handles. Three kinds of calls
 * come back on other threads: a task's listener runs on that task's dispatcher
 * thread; the host's read functions of upload streams run on the transport
 * threads of the upload, possibly several at once; the debug, analytics and
 * stored-value callbacks run on any engine thread. The process-wide setters
 * (engineSet...) may be called at any time, also while tasks run.
 *
 * Handles: a create function answers a handle that the interface owns until
 * the matching destroy function. A call with a handle that is not registered
 * (never made, or destroyed already) does nothing: it answers null, false or 0.
 *
 * Views: results are handed out as pointers to records ("views") held by the
 * task handle. A view stays valid until the next read of the same kind on the
 * same handle, or until taskDestroy; texts inside it point into the task's own
 * records. A view handed to a listener is valid during that call only, unless
 * its function says otherwise. */
#ifndef QUORLEN_FLAT_INTERFACE_H
#define QUORLEN_FLAT_INTERFACE_H

#include <stdint.h>
#include <wchar.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TaskHandle TaskHandle;
typedef struct OptionValue OptionValue;
typedef struct AuthToken AuthToken;

/* ---- Public states ------------------------------------------------------ */

typedef enum TaskState {
  QUORLEN_STATE_UNKNOWN = 0,
  QUORLEN_STATE_FINISHED = 1,
  QUORLEN_STATE_ERROR = 2,
  QUORLEN_STATE_PREPARING = 3,
  QUORLEN_STATE_TRANSFERRING = 4,
  QUORLEN_STATE_NOTIFICATION = 5
} TaskState;

typedef enum DetailedTaskState {
  QUORLEN_DETAILED_STATE_UNKNOWN = 0,
  QUORLEN_DETAILED_STATE_FINISHED_SUCCESS = 1,
  QUORLEN_DETAILED_STATE_FINISHED_CANCEL = 2,
  QUORLEN_DETAILED_STATE_FINISHED_ERROR = 3,
  QUORLEN_DETAILED_STATE_ERROR_WRONG_API_KEY = 4,
  QUORLEN_DETAILED_STATE_ERROR_SERVER_WRONG_PROTOCOL = 5,
  QUORLEN_DETAILED_STATE_ERROR_SERVER_NETWORK = 6,
  QUORLEN_DETAILED_STATE_ERROR_REQUIRED_LOGIN = 7,
  QUORLEN_DETAILED_STATE_ERROR_SERVER_AUTHENTICATION = 8,
  QUORLEN_DETAILED_STATE_PREPARING_UPDATED_DEVICE_ID = 9, /* param: const char* device id */
  QUORLEN_DETAILED_STATE_PREPARING_UPDATED_AUTH_TOKEN = 10,
  QUORLEN_DETAILED_STATE_PREPARING_REQUEST_KEY = 11,
  QUORLEN_DETAILED_STATE_PREPARING_UPDATED_KEY = 12, /* param: const wchar_t* key */
  QUORLEN_DETAILED_STATE_PREPARING_REQUEST_MODE = 13,
  QUORLEN_DETAILED_STATE_PREPARING_UPDATED_MODE = 14,
  QUORLEN_DETAILED_STATE_PREPARING_UPDATED_FILE_LIST = 15, /* param: const FileStateListView* */
  QUORLEN_DETAILED_STATE_PREPARING_WAIT_NETWORK = 16,
  /* 17-23 and every other TRANSFERRING event: param is a const FileStateView* */
  QUORLEN_DETAILED_STATE_TRANSFERRING_ACTIVE = 17,
  QUORLEN_DETAILED_STATE_TRANSFERRING_PASSIVE = 18,
  QUORLEN_DETAILED_STATE_TRANSFERRING_SERVER = 19,
  QUORLEN_DETAILED_STATE_TRANSFERRING_START_NEW_FILE = 20,
  QUORLEN_DETAILED_STATE_TRANSFERRING_END_FILE = 21,
  QUORLEN_DETAILED_STATE_TRANSFERRING_RESUME = 22,
  QUORLEN_DETAILED_STATE_TRANSFERRING_PAUSE = 23,
  QUORLEN_DETAILED_STATE_ERROR_FILE_NETWORK = 24,
  QUORLEN_DETAILED_STATE_ERROR_FILE_WRONG_PROTOCOL = 25,
  QUORLEN_DETAILED_STATE_ERROR_NO_REQUEST = 26,
  QUORLEN_DETAILED_STATE_ERROR_NO_EXIST_FILE = 27,
  QUORLEN_DETAILED_STATE_ERROR_FILE_NO_DOWNLOAD_PATH = 28,
  QUORLEN_DETAILED_STATE_ERROR_FILE_NO_DISK_SPACE = 29,
  QUORLEN_DETAILED_STATE_ERROR_NO_EXIST_KEY = 30,
  QUORLEN_DETAILED_STATE_ERROR_EXIST_USER_ID = 31,
  QUORLEN_DETAILED_STATE_ERROR_EXIST_USER_EMAIL = 32,
  QUORLEN_DETAILED_STATE_ERROR_INVALID_USER_ID = 33,
  QUORLEN_DETAILED_STATE_ERROR_INVALID_USER_PASSWORD = 34,
  QUORLEN_DETAILED_STATE_ERROR_NEED_UPDATE = 35,
  QUORLEN_DETAILED_STATE_ERROR_SEND_KEY_FAILED = 36,
  QUORLEN_DETAILED_STATE_ERROR_WRONG_FILE_LIST = 37,
  /* 38-42: param is the const wchar_t* key that the notification concerns, or null */
  QUORLEN_DETAILED_STATE_NOTIFICATION_RECEIVE_KEY = 38,
  QUORLEN_DETAILED_STATE_NOTIFICATION_REQUEST_UPLOAD = 39,
  QUORLEN_DETAILED_STATE_NOTIFICATION_REQUESTD_DOWNLOAD = 40,
  QUORLEN_DETAILED_STATE_NOTIFICATION_RECEIVE_KEY_REALTIME = 41,
  QUORLEN_DETAILED_STATE_NOTIFICATION_PEER_RECEIVE_COMPLETEED = 42,
  QUORLEN_DETAILED_STATE_ERROR_PROXY_AUTHENTICATION = 43,
  QUORLEN_DETAILED_STATE_ERROR_LINK_SHARING_KEY = 44,
  QUORLEN_DETAILED_STATE_ERROR_INVALID_PROVIDER = 45,
  QUORLEN_DETAILED_STATE_ERROR_INVALID_USER_TOKEN = 46,
  QUORLEN_DETAILED_STATE_NOTIFICATION_MYDEVICE_STATE_CHANGED = 47,
  QUORLEN_DETAILED_STATE_NOTIFICATION_UPDATE_MYKEY = 48, /* param: const MyKeyUpdateView* */
  QUORLEN_DETAILED_STATE_ERROR_FILE_BY_PEER = 49
} DetailedTaskState;

/* The names of 0-5 and 0-49 ("QUORLEN_STATE_FINISHED", ...); null for any other
 * value. Constant texts, never freed. */
const char* engineStateName(unsigned state);
const char* engineDetailedStateName(unsigned detail);

/* ---- Views -------------------------------------------------------------- */

/* One file of a transfer. */
typedef struct FileStateView {
  const wchar_t* name;     /* within the transfer, "/" between folders */
  const wchar_t* fullPath; /* on this device; empty for a host stream */
  uint64_t size;           /* bytes */
  uint64_t sent;           /* bytes moved so far */
  uint8_t isExcluded;      /* 1: listed, but takes no part */
} FileStateView;

typedef struct FileStateListView {
  uint32_t count;
  const FileStateView* entries; /* count entries, in the transfer's order */
} FileStateListView;

/* A change to one of the signed-in user's keys, announced by the push listener. */
typedef struct MyKeyUpdateView {
  const wchar_t* key;
  int32_t createdTime; /* seconds since 1970 */
  int32_t expiresTime;
  const char* mode;
  const char* status;
  const char* deviceId;
  const wchar_t* profileName;
} MyKeyUpdateView;

typedef struct DeviceInfoView {
  const wchar_t* profileName;
  const char* deviceName;
  const char* deviceId;
  const char* osType;
  uint8_t hasPushId;
  const uint8_t* picture; /* null when no picture was fetched */
  uint32_t pictureLength;
  const char* profileImageUrl;
} DeviceInfoView;

typedef struct DeviceInfoListView {
  uint32_t count;
  const DeviceInfoView* entries;
} DeviceInfoListView;

/* One file of a key, or one entry of a file listing. */
typedef struct KeyFileInfoView {
  const wchar_t* path; /* for a key's file: its name within the key */
  uint64_t size;       /* bytes */
  uint32_t time;       /* seconds since 1970 */
} KeyFileInfoView;

typedef struct KeyInfoView {
  const wchar_t* key;
  int32_t mode; /* 0 direct, 1 upload (through the relay), 2 hybrid */
  int32_t createdTime;
  int32_t expiresTime;
  const char* deviceId;
  /* The key's files, or null when the view carries none (the my-key list, or
   * a key whose relay named no files). With files, fileCount is the number of
   * entries in the array; without, it is the count that the server reported. */
  const KeyFileInfoView* files;
  uint32_t fileCount;
  uint64_t totalSize; /* bytes */
  const char* thumbnailUrl;
  uint8_t uploaded;
} KeyInfoView;

typedef struct KeyInfoListView {
  uint32_t count;
  const KeyInfoView* entries; /* each with null files */
} KeyInfoListView;

/* A key that another device pushed to this one. */
typedef struct PushKeyInfoView {
  const wchar_t* key;
  int32_t expiresTime;
  int32_t fileNumber;
  uint64_t fileSize;
  const wchar_t* comment;
  const uint8_t* thumbnail; /* null when there is none */
  uint32_t thumbnailLength;
  int32_t sentTime;
  const char* deviceId; /* the sender's */
  const char* deviceName;
  const wchar_t* profileName;
  const char* osType;
} PushKeyInfoView;

/* ---- Options ------------------------------------------------------------ */

/* The keys of optionSetValue, with the form of the value pointer. */
typedef enum OptionKey {
  OPTION_API_URL = 0,             /* const char*; empty keeps the built-in address */
  OPTION_REGION = 1,              /* const char* */
  OPTION_PUSH_ID = 2,             /* const char* */
  OPTION_PROFILE_NAME = 3,        /* const wchar_t* */
  OPTION_PUSH_URL = 5,            /* const char* */
  OPTION_TIMEOUT = 6,             /* const int* */
  OPTION_PARALLEL_TRANSFER = 7,   /* const bool*; false in a new option */
  OPTION_SECURE = 8,              /* const int* */
  OPTION_USE_PROXY = 9,           /* const bool* */
  OPTION_PROXY_USER = 10,         /* const char* */
  OPTION_PROXY_PASSWORD = 11,     /* const char* */
  OPTION_DOWNLOAD_PATH = 12,      /* const wchar_t*; "/tmp" in a new option */
  OPTION_RENAME_ON_CONFLICT = 13, /* const bool*; true in a new option */
  OPTION_KEEP_FILE_TIME = 14      /* const bool*; true in a new option */
} OptionKey;

OptionValue* optionCreate(void);
void optionDestroy(OptionValue* option);
/* Copies the value into the option. Key 4, keys outside 0-14 and a null value
 * change nothing. A task takes the values when it is given the option, so a
 * later change reaches only tasks given the option afterwards. */
void optionSetValue(OptionValue* option, int key, const void* value);

/* ---- Credentials -------------------------------------------------------- */

/* The credential record shared by the tasks of one account. A record given to
 * a task (taskSetAuth) must outlive that task. */
AuthToken* authTokenCreate(void);
AuthToken* authTokenCreateWithDevice(const char* deviceId, const char* devicePassword);
void authTokenDestroy(AuthToken* token);
/* A copy of the record's text, owned by the record: it stays unchanged,
 * whatever a task writes into the record, until the next call of the same
 * getter on the same record or authTokenDestroy. Null when the text is empty. */
const char* authTokenGetDeviceId(AuthToken* token);
const char* authTokenGetDevicePassword(AuthToken* token);
const char* authTokenGetUserId(AuthToken* token);
const char* authTokenGetToken(AuthToken* token);

/* ---- Upload streams and file listing ------------------------------------ */

/* Places up to `length` bytes of the stream, from byte `offset` on, into
 * `buffer`, and answers how many it placed (0 at the end of the stream).
 * Called on the upload's transport threads, possibly for several streams at
 * once, until the upload's taskDestroy has returned. */
typedef unsigned (*UploadStreamReadFn)(char* buffer, uint64_t offset, unsigned length, void* user);

/* One stream entry of taskCreateUpload. With a null `read` the entry is an
 * ordinary file: the upload reads the file at `path`. */
typedef struct UploadStreamInfo {
  const wchar_t* name; /* the file's name within the transfer */
  const wchar_t* path;
  uint64_t size; /* bytes */
  int32_t time;  /* seconds since 1970 */
  UploadStreamReadFn read;
  void* user; /* handed back to read */
} UploadStreamInfo;

/* The files of engineGetAllFilePaths; the caller owns it until engineFreeFilePaths. */
typedef struct FilePathList {
  uint32_t count;
  KeyFileInfoView* entries;
} FilePathList;

/* Expands files and folders into the files they hold: each given path in its
 * order; the files found below a folder (links to folders are not walked)
 * sorted by their wide units. Paths that cannot be read give no entry. Never
 * null; any thread. */
FilePathList* engineGetAllFilePaths(const wchar_t** paths, unsigned count);
/* Takes a list answered by engineGetAllFilePaths, once. */
void engineFreeFilePaths(FilePathList* list);

/* ---- Task creation ------------------------------------------------------ */

/* Each answers a new handle, or null when a required argument is null.
 * Provider arguments: 1 google, 2 facebook, any other value the own account. */
TaskHandle* taskCreateUpdateDevice(void);
TaskHandle* taskCreateUpdateDevicePicture(const char* bytes, int length);
/* mode: 1 through the relay server, 2 hybrid, any other value direct. `paths`,
 * `entries`, `thumbnail` and `key` may be null (a null key asks for a new key).
 * The read functions of the entries are called until taskDestroy returns. */
TaskHandle* taskCreateUpload(const wchar_t** paths, unsigned pathCount,
                             const UploadStreamInfo* entries, unsigned entryCount, int mode,
                             const char* thumbnail, int thumbnailLength, const wchar_t* key);
/* namePattern: a regular expression over whole file names; empty selects every file. */
TaskHandle* taskCreateDownload(const wchar_t* key, const wchar_t* namePattern);
TaskHandle* taskCreateDownloadFileList(const wchar_t* key, const wchar_t** names, int count);
/* A key that is a shared link; downloadPath is the receiving folder. */
TaskHandle* taskCreateDownloadLinkSharing(const wchar_t* key, const wchar_t* downloadPath);
TaskHandle* taskCreateDeleteKey(const wchar_t* key);
TaskHandle* taskCreateQueryKeyInfo(const wchar_t* key);
TaskHandle* taskCreateRenewKey(const wchar_t* key);
TaskHandle* taskCreatePublishNearby(void);
TaskHandle* taskCreateCloseNearby(void);
TaskHandle* taskCreateSearchNearby(int withPictures);
/* thumbnail may be null. */
TaskHandle* taskCreatePushKey(const wchar_t* key, const char* deviceId, const wchar_t* comment,
                              const char* thumbnail, int thumbnailLength);
TaskHandle* taskCreateQueryPushKey(const wchar_t* key);
TaskHandle* taskCreateReplyPushKey(const wchar_t* key, int accept);
TaskHandle* taskCreateQueryFriend(const char** deviceIds, unsigned count, bool withPictures);
TaskHandle* taskCreateRegisterUser(const char* userId, const char* password);
TaskHandle* taskCreateRegisterUserWithSocial(const char* userId, int provider,
                                             const char* userToken);
TaskHandle* taskCreateLoginUser(const char* userId, const char* password);
TaskHandle* taskCreateLoginUserWithSocial(const char* userId, int provider, const char* userToken);
TaskHandle* taskCreateLoginUserWithSocialPassword(const char* userId, int provider,
                                                  const char* userToken, const char* password);
TaskHandle* taskCreateChangeUser(const char* password);
TaskHandle* taskCreateLogoutUser(void);
TaskHandle* taskCreateGetDeviceList(int withPictures);
TaskHandle* taskCreatePushListener(int listen);
TaskHandle* taskCreateGetMyKeyList(void);

/* ---- Task control ------------------------------------------------------- */

/* Called on the task's dispatcher thread for every event, in order, while the
 * task's event queue is locked: it returns quickly and never waits for or
 * destroys its own task. */
typedef void (*TaskListenerFn)(int state, int detailedState, const void* param, void* user);

/* Starts the task's threads. */
void taskStart(TaskHandle* handle);
/* Blocks until the task's threads have ended. */
void taskWait(TaskHandle* handle);
/* Asks the task to stop; the run then ends with FINISHED_CANCEL. */
void taskCancel(TaskHandle* handle);
bool taskIsRunning(TaskHandle* handle);
/* The task uses this credential record from its next run on; an unregistered
 * record is ignored, and so is the call while the task runs. */
void taskSetAuth(TaskHandle* handle, AuthToken* token);
/* The task takes a copy of the option's settings (and reaches the stored-value
 * callbacks through that copy), so the option may be destroyed afterwards; a
 * null or unregistered option is ignored, and so is the call while the task
 * runs. Before taskStart. */
void taskSetOption(TaskHandle* handle, OptionValue* option);
/* Every event of the runs started later goes to `fn` with `user`; replaces an
 * earlier listener. Before taskStart: a run delivers to the listener set when
 * it started, so a call while the task runs reaches only the next run, and the
 * replaced listener is still called until the running run has ended. */
void taskSetListener(TaskHandle* handle, TaskListenerFn fn, void* user);
/* Cancels a task that still runs and waits for its threads, then frees the
 * task, its listener and its views. */
void taskDestroy(TaskHandle* handle);

/* A result of the task by channel; false (with *out unchanged) for an unknown
 * handle or a channel that the task does not answer. A number is stored in
 * *out itself, as an intptr_t. A running task answers what it holds at that
 * moment, whole: a value that the run has not set yet is the one from before
 * the run (empty, 0 or absent on a first run), one that it set is the new one.
 * Texts and views are the handle's own copies, made by the call.
 *   0  transfer: const wchar_t* key
 *   1  transfer: const FileStateListView* of the last file-list event, or null
 *   2  transfer: const char* the other device's id; *out unchanged while it is empty
 *   3  upload: const char* link
 *   4  upload: expiry time; key renewal: the new expiry time
 *   6  nearby search: const DeviceInfoListView*
 *   7  friend query: const DeviceInfoListView*
 *   8  key push: push result, 0 pushed, 1 not pushed, 2 undecided
 *   9  pushed-key query: const PushKeyInfoView*
 *   10 device list: const DeviceInfoListView*
 *   13 transfer: const char* (the link of an upload, the terms address of a download)
 *   14 key query: const KeyInfoView*, with its files
 *   15 upload: creation time
 *   16 key renewal: update time
 *   17 upload: lifetime in seconds; key renewal: remaining seconds
 *   18 nearby publish: time-out in seconds
 *   19 my-key list: const KeyInfoListView*
 * Times are seconds since 1970. A text stays valid until the next read of the
 * same channel on the same handle, or taskDestroy. */
bool taskGetValue(TaskHandle* handle, int channel, void** out);

/* ---- Process-wide settings (any time) ----------------------------------- */

void engineSetApiKey(const char* key);
/* Called on any engine thread, concurrently; a null pointer clears its hook. */
void engineSetDebugCallbacks(void (*log)(int level, const char* text),
                             void (*logWide)(int level, const wchar_t* text));
void engineSetAnalyticsCallback(void (*fn)(const char* task, const char* event, const char* key,
                                           long value));
/* A null text leaves its value as it was. */
void engineSetLocalOsInfo(const char* osVersion, const char* language);
void engineSetLocalAppInfo(const char* appName, const char* appVersion);
void engineSetLocalLocation(double latitude, double longitude);
/* The host's store of named values; called on a task's worker thread. `get`
 * answers a text for every name (empty for an unknown one), valid until the
 * next call. A null pointer clears its side: reads then give empty text and
 * writes are dropped. */
void engineSetStoredValueCallbacks(void (*set)(const char* name, const char* value),
                                   const char* (*get)(const char* name));

#ifdef __cplusplus
}
#endif

#endif /* QUORLEN_FLAT_INTERFACE_H */
