/* installer-harness: plays the installer's part for libFerrowConfig.so.
 *
 *   installer-harness LIBRARY STEP...
 *
 * It loads the library with dlopen, keeps a string stack and a variable block as
 * the installer does (nodes from calloc, released with free: api/installer.h) and
 * runs the steps in order (each call on a thread of its own, joined before the
 * next step):
 *
 *   size N           the string size of the calls that follow (default 1024)
 *   push TEXT        pushes the UTF-8 TEXT as UTF-16
 *   push16 HEX,...   pushes the UTF-16 units given in hexadecimal (e.g. d800,41)
 *   pushrep C N      pushes N copies of the ASCII character C
 *   call NAME        calls the export NAME (Load, Get, Set, Delete, Save, CreateShortcut)
 *   call-nostack NAME  the same with no stack (a null stack-top address)
 *   flag N           expects the error flag of the last call to be N
 *   top TEXT         expects the top entry to be TEXT, then pops it
 *   toplen N C       expects the top entry to be N copies of C, then pops it
 *   depth N          expects N entries on the stack
 *   setenv NAME VALUE / unsetenv NAME
 *   reload           unloads the library (dlclose) and loads it again
 *   unload           unloads the library
 *   mapped yes|no    expects the library to be mapped into the process or not
 *
 * Every failed expectation prints "FAIL step <n>: ..." on standard error; the
 * exit status is 0 when all held, 1 when one failed, 2 for a usage error. The
 * stack is emptied and the library unloaded at the end.
 */
#include "FerrowConfig/api/installer.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

static const char* libraryPath;
static void* library;
static int stringSize = 1024;
static _stack_t* stackTop;
static char16_t* variables;
static exec_flags_t flags;
static extra_parameters extra;
static int failures;
static int step;

static void fail(const char* what, const char* detail) {
    fprintf(stderr, "FAIL step %d: %s%s%s\n", step, what, detail ? ": " : "", detail ? detail : "");
    ++failures;
}

static void openLibrary(void) {
    library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", libraryPath, dlerror());
        exit(2);
    }
}

static void closeLibrary(void) {
    if (library != NULL && dlclose(library) != 0) fail("dlclose", dlerror());
    library = NULL;
}

static void freeVariables(void) {
    free(variables);
    variables = NULL;
}

/* A block of 25 variables for the current string size, each holding its index. */
static void makeVariables(void) {
    freeVariables();
    variables = calloc((size_t)INSTALLER_USER_VARIABLES * (size_t)stringSize, sizeof(char16_t));
    if (variables == NULL) exit(2);
}

static void pushUnits(const char16_t* units, size_t count) {
    _stack_t* node = calloc(1, (size_t)stringSize * 2 + 8);
    if (node == NULL) exit(2);
    size_t keep = count < (size_t)stringSize - 1 ? count : (size_t)stringSize - 1;
    memcpy(node->text, units, keep * sizeof(char16_t));
    node->next = stackTop;
    stackTop = node;
}

/* UTF-8 to UTF-16 for the harness's own texts (valid UTF-8 only). */
static size_t toUnits(const char* text, char16_t* out, size_t capacity) {
    const unsigned char* p = (const unsigned char*)text;
    size_t n = 0;
    while (*p != 0 && n + 2 < capacity) {
        unsigned long cp;
        int more;
        if (*p < 0x80) cp = *p, more = 0;
        else if ((*p & 0xE0) == 0xC0) cp = *p & 0x1F, more = 1;
        else if ((*p & 0xF0) == 0xE0) cp = *p & 0x0F, more = 2;
        else cp = *p & 0x07, more = 3;
        ++p;
        for (; more > 0 && (*p & 0xC0) == 0x80; --more, ++p) cp = (cp << 6) | (*p & 0x3F);
        if (cp >= 0x10000) {
            out[n++] = (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = (char16_t)cp;
        }
    }
    return n;
}

/* The top entry as UTF-8 (read no further than the string size). */
static void topText(char* out, size_t capacity) {
    size_t n = 0;
    const char16_t* t = stackTop->text;
    for (int i = 0; i < stringSize && t[i] != 0 && n + 5 < capacity; ++i) {
        unsigned long cp = t[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < stringSize && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (t[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) out[n++] = (char)cp;
        else if (cp < 0x800) out[n++] = (char)(0xC0 | (cp >> 6)), out[n++] = (char)(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
            out[n++] = (char)(0xE0 | (cp >> 12)), out[n++] = (char)(0x80 | ((cp >> 6) & 0x3F)),
            out[n++] = (char)(0x80 | (cp & 0x3F));
        else
            out[n++] = (char)(0xF0 | (cp >> 18)), out[n++] = (char)(0x80 | ((cp >> 12) & 0x3F)),
            out[n++] = (char)(0x80 | ((cp >> 6) & 0x3F)), out[n++] = (char)(0x80 | (cp & 0x3F));
    }
    out[n] = 0;
}

static void popTop(void) {
    _stack_t* node = stackTop;
    stackTop = node->next;
    free(node);
}

static int depth(void) {
    int n = 0;
    for (_stack_t* node = stackTop; node != NULL; node = node->next) ++n;
    return n;
}

struct Call {
    installer_export_fn* fn;
    int withStack;
};

static void* runCall(void* argument) {
    const struct Call* call = argument;
    call->fn(NULL, stringSize, variables, call->withStack ? &stackTop : NULL, &extra);
    return NULL;
}

static void callExport(const char* name, int withStack) {
    if (library == NULL) {
        fail("call without the library", name);
        return;
    }
    installer_export_fn* fn = (installer_export_fn*)dlsym(library, name);
    if (fn == NULL) {
        fail("no such export", name);
        return;
    }
    flags.exec_error = 7; /* every call must set it */
    makeVariables();
    struct Call call = {fn, withStack};
    /* Each call on a thread of its own, as an installer may make them. */
    pthread_t thread;
    if (pthread_create(&thread, NULL, runCall, &call) != 0 || pthread_join(thread, NULL) != 0) {
        fail("cannot run a call thread", name);
    }
}

static int isMapped(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return -1;
    const char* base = strrchr(libraryPath, '/');
    base = base ? base + 1 : libraryPath;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof line, maps) != NULL)
        if (strstr(line, base) != NULL) found = 1;
    fclose(maps);
    return found;
}

static const char* need(int argc, char** argv, int i) {
    if (i >= argc) {
        fprintf(stderr, "step %d: missing operand\n", step);
        exit(2);
    }
    return argv[i];
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: installer-harness LIBRARY STEP...\n");
        return 2;
    }
    libraryPath = argv[1];
    extra.exec_flags = &flags;
    openLibrary();

    static char16_t units[70000];
    static char text[300000];
    for (int i = 2; i < argc; ++i) {
        ++step;
        const char* op = argv[i];
        if (strcmp(op, "size") == 0) {
            stringSize = atoi(need(argc, argv, ++i));
            if (stringSize < 2 || stringSize > 65536) {
                fprintf(stderr, "step %d: string size out of range\n", step);
                return 2;
            }
        } else if (strcmp(op, "push") == 0) {
            pushUnits(units, toUnits(need(argc, argv, ++i), units, sizeof units / sizeof units[0]));
        } else if (strcmp(op, "push16") == 0) {
            const char* list = need(argc, argv, ++i);
            size_t n = 0;
            for (char* end = NULL; *list != 0 && n < 64; list = *end == ',' ? end + 1 : end) {
                units[n++] = (char16_t)strtoul(list, &end, 16);
                if (end == list) break;
            }
            pushUnits(units, n);
        } else if (strcmp(op, "pushrep") == 0) {
            const char c = need(argc, argv, ++i)[0];
            size_t n = (size_t)atoi(need(argc, argv, ++i));
            if (n > sizeof units / sizeof units[0]) n = sizeof units / sizeof units[0];
            for (size_t k = 0; k < n; ++k) units[k] = (char16_t)c;
            pushUnits(units, n);
        } else if (strcmp(op, "call") == 0) {
            callExport(need(argc, argv, ++i), 1);
        } else if (strcmp(op, "call-nostack") == 0) {
            callExport(need(argc, argv, ++i), 0);
        } else if (strcmp(op, "flag") == 0) {
            const int expected = atoi(need(argc, argv, ++i));
            if (flags.exec_error != expected) {
                snprintf(text, sizeof text, "%d instead of %d", flags.exec_error, expected);
                fail("error flag", text);
            }
        } else if (strcmp(op, "top") == 0) {
            const char* expected = need(argc, argv, ++i);
            if (stackTop == NULL) {
                fail("empty stack, expected", expected);
                continue;
            }
            topText(text, sizeof text);
            if (strcmp(text, expected) != 0) {
                char detail[600];
                snprintf(detail, sizeof detail, "'%.250s' instead of '%.250s'", text, expected);
                fail("top entry", detail);
            }
            popTop();
        } else if (strcmp(op, "toplen") == 0) {
            const int expected = atoi(need(argc, argv, ++i));
            const char c = need(argc, argv, ++i)[0];
            if (stackTop == NULL) {
                fail("empty stack", NULL);
                continue;
            }
            int n = 0;
            while (n < stringSize && stackTop->text[n] == (char16_t)c) ++n;
            const int terminated = n < stringSize && stackTop->text[n] == 0;
            if (n != expected || !terminated) {
                snprintf(text, sizeof text, "%d characters (terminated: %d) instead of %d", n, terminated, expected);
                fail("top entry length", text);
            }
            popTop();
        } else if (strcmp(op, "depth") == 0) {
            const int expected = atoi(need(argc, argv, ++i));
            if (depth() != expected) {
                snprintf(text, sizeof text, "%d instead of %d", depth(), expected);
                fail("stack depth", text);
            }
        } else if (strcmp(op, "setenv") == 0) {
            const char* name = need(argc, argv, ++i);
            setenv(name, need(argc, argv, ++i), 1);
        } else if (strcmp(op, "unsetenv") == 0) {
            unsetenv(need(argc, argv, ++i));
        } else if (strcmp(op, "reload") == 0) {
            closeLibrary();
            openLibrary();
        } else if (strcmp(op, "unload") == 0) {
            closeLibrary();
        } else if (strcmp(op, "mapped") == 0) {
            const int expected = strcmp(need(argc, argv, ++i), "yes") == 0;
            if (isMapped() != expected) fail("library mapped", expected ? "expected yes" : "expected no");
        } else {
            fprintf(stderr, "step %d: unknown step %s\n", step, op);
            return 2;
        }
    }

    while (stackTop != NULL) popTop();
    freeVariables();
    closeLibrary();
    return failures == 0 ? 0 : 1;
}
