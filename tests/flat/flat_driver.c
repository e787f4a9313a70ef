/* A host of the engine written in C: it reaches the engine through the flat
 * interface's header alone, runs one upload or one download task to its end,
 * and prints what its listener receives, one line per event:
 *
 *   event <ms> <state> <detailed state> <name of the detailed state> <json>
 *   result <detailed state of FINISHED> <its name> <json>
 *
 * <state> and <detailed state> are the public numbers; <json> is one line:
 * the progress view of a TRANSFERRING event ({"name","path","size","sent",
 * "excluded"}), the key of PREPARING_UPDATED_KEY ({"key"}), the file-list view
 * of PREPARING_UPDATED_FILE_LIST ({"files":[...]}), else {}. The result holds
 * the task's key, file list and link as taskGetValue answers them. The exit
 * status is 0 for FINISHED_SUCCESS, 2 for FINISHED_CANCEL, 1 otherwise.
 *
 *   quorlen_flat_driver upload   --api URL [--mode N] [--parallel 0|1] --path P [--path P ...]
 *   quorlen_flat_driver download --api URL --key K --folder F
 * Both: --api-key K, --log (the engine's log lines on standard error). */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "flat/FlatInterface.h"

static long long startMs;

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void usage(const char* why) {
  fprintf(stderr, "quorlen_flat_driver: %s\n", why);
  exit(64);
}

/* UTF-8 to wide text, one code point per unit; a broken sequence ends the text. */
static wchar_t* wideOf(const char* text) {
  size_t n = strlen(text);
  wchar_t* out = malloc((n + 1) * sizeof(wchar_t));
  size_t o = 0;
  const unsigned char* p = (const unsigned char*)text;
  if (!out) usage("out of memory");
  while (*p) {
    unsigned c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= 0x3F >> more;
    while (more-- > 0) {
      if ((*p & 0xC0) != 0x80) break;
      c = (c << 6) | (*p++ & 0x3F);
    }
    out[o++] = (wchar_t)c;
  }
  out[o] = 0;
  return out;
}

/* Writes one wide text as a JSON string (UTF-8). */
static void putJsonWide(const wchar_t* text) {
  putchar('"');
  for (; text && *text; ++text) {
    unsigned long c = (unsigned long)*text;
    if (c == '"' || c == '\\') {
      printf("\\%c", (int)c);
    } else if (c < 0x20) {
      printf("\\u%04lx", c);
    } else if (c < 0x80) {
      putchar((int)c);
    } else if (c < 0x800) {
      putchar((int)(0xC0 | (c >> 6)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      putchar((int)(0xE0 | (c >> 12)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    } else {
      putchar((int)(0xF0 | (c >> 18)));
      putchar((int)(0x80 | ((c >> 12) & 0x3F)));
      putchar((int)(0x80 | ((c >> 6) & 0x3F)));
      putchar((int)(0x80 | (c & 0x3F)));
    }
  }
  putchar('"');
}

/* Narrow texts of the engine are UTF-8 already. */
static void putJsonText(const char* text) {
  putchar('"');
  for (; text && *text; ++text) {
    if (*text == '"' || *text == '\\')
      printf("\\%c", *text);
    else if ((unsigned char)*text < 0x20)
      printf("\\u%04x", (unsigned)(unsigned char)*text);
    else
      putchar(*text);
  }
  putchar('"');
}

static void putFile(const FileStateView* file) {
  printf("{\"name\":");
  putJsonWide(file->name);
  printf(",\"path\":");
  putJsonWide(file->fullPath);
  printf(",\"size\":%llu,\"sent\":%llu,\"excluded\":%s}", (unsigned long long)file->size,
         (unsigned long long)file->sent, file->isExcluded ? "true" : "false");
}

static void putFiles(const FileStateListView* list) {
  uint32_t i;
  printf("[");
  for (i = 0; list && i < list->count; ++i) {
    if (i) putchar(',');
    putFile(&list->entries[i]);
  }
  printf("]");
}

static int finished; /* written by the dispatcher; read after taskWait */

static void onEvent(int state, int detail, const void* param, void* user) {
  const char* name = engineDetailedStateName((unsigned)detail);
  (void)user;
  printf("event %lld %d %d %s ", nowMs() - startMs, state, detail, name ? name : "NONE");
  if (state == QUORLEN_STATE_TRANSFERRING && param) {
    putFile((const FileStateView*)param);
  } else if (detail == QUORLEN_DETAILED_STATE_PREPARING_UPDATED_KEY && param) {
    printf("{\"key\":");
    putJsonWide((const wchar_t*)param);
    printf("}");
  } else if (detail == QUORLEN_DETAILED_STATE_PREPARING_UPDATED_FILE_LIST && param) {
    printf("{\"files\":");
    putFiles((const FileStateListView*)param);
    printf("}");
  } else {
    printf("{}");
  }
  printf("\n");
  fflush(stdout);
  if (state == QUORLEN_STATE_FINISHED) finished = detail;
}

static void logLine(int level, const char* text) {
  (void)level;
  fputs(text, stderr);
}

int main(int argc, char** argv) {
  const char* command;
  const char* api = NULL;
  const char* apiKey = "standin-key";
  const char* key = NULL;
  const char* folder = NULL;
  const wchar_t* paths[64];
  unsigned pathCount = 0;
  int mode = 0;
  bool parallel = true;
  int i;
  OptionValue* option;
  TaskHandle* task;
  void* value;

  startMs = nowMs();
  if (argc < 2) usage("no command");
  command = argv[1];
  for (i = 2; i < argc; ++i) {
    const char* name = argv[i];
    if (strcmp(name, "--log") == 0) {
      engineSetDebugCallbacks(logLine, NULL);
      continue;
    }
    if (i + 1 >= argc) usage("an option needs a value");
    if (strcmp(name, "--api") == 0)
      api = argv[++i];
    else if (strcmp(name, "--api-key") == 0)
      apiKey = argv[++i];
    else if (strcmp(name, "--key") == 0)
      key = argv[++i];
    else if (strcmp(name, "--folder") == 0)
      folder = argv[++i];
    else if (strcmp(name, "--mode") == 0)
      mode = atoi(argv[++i]);
    else if (strcmp(name, "--parallel") == 0)
      parallel = atoi(argv[++i]) != 0;
    else if (strcmp(name, "--path") == 0 && pathCount < 64)
      paths[pathCount++] = wideOf(argv[++i]);
    else
      usage("unknown option");
  }
  if (!api) usage("--api is missing");

  engineSetApiKey(apiKey);
  option = optionCreate();
  optionSetValue(option, OPTION_API_URL, api);
  optionSetValue(option, OPTION_PARALLEL_TRANSFER, &parallel);

  if (strcmp(command, "upload") == 0) {
    task = taskCreateUpload(paths, pathCount, NULL, 0, mode, NULL, 0, NULL);
  } else if (strcmp(command, "download") == 0) {
    wchar_t* wideKey;
    wchar_t* wideFolder;
    if (!key || !folder) usage("a download needs --key and --folder");
    wideKey = wideOf(key);
    wideFolder = wideOf(folder);
    optionSetValue(option, OPTION_DOWNLOAD_PATH, wideFolder);
    task = taskCreateDownload(wideKey, L"");
    free(wideKey);
    free(wideFolder);
  } else {
    usage("unknown command");
    return 64;
  }
  if (!task) usage("the task was refused");

  taskSetListener(task, onEvent, NULL);
  taskSetOption(task, option);
  taskStart(task);
  taskWait(task);

  printf("result %d %s {\"key\":", finished, finished ? engineDetailedStateName(finished) : "NONE");
  value = NULL;
  putJsonWide(taskGetValue(task, 0, &value) ? (const wchar_t*)value : NULL);
  printf(",\"files\":");
  value = NULL;
  putFiles(taskGetValue(task, 1, &value) ? (const FileStateListView*)value : NULL);
  printf(",\"link\":");
  value = NULL;
  putJsonText(taskGetValue(task, 13, &value) ? (const char*)value : NULL);
  printf("}\n");
  fflush(stdout);

  taskDestroy(task);
  optionDestroy(option);
  for (i = 0; i < (int)pathCount; ++i) free((void*)paths[i]);
  if (finished == QUORLEN_DETAILED_STATE_FINISHED_SUCCESS) return 0;
  if (finished == QUORLEN_DETAILED_STATE_FINISHED_CANCEL) return 2;
  return 1;
}
