/* The installer's side of the plug-in interface, for C and C++.
 *
 * The installer (and, in the tests, tools/installer-harness) calls the plug-in's
 * exports by name with one calling shape: the parent window (unused), the string
 * size (characters per stack entry and per variable), the variable block, the
 * address of the stack-top pointer and the extra parameters, whose execution
 * flags carry the error flag (0 success, 1 failure).
 *
 * Text is UTF-16 (char16_t), NUL-terminated within the string size.
 *
 * The string stack is a singly linked list of nodes, top first. Allocator pair,
 * shared by both sides: a node is one zero-filled block of
 *     string size * 2 + 8 bytes     from calloc,
 * released with free by whoever pops it. The plug-in frees every node it pops
 * and leaves the nodes it pushes for the installer.
 *
 * The variable block holds 25 user variables (0 to 24) of string size characters
 * each, one after another.
 */
#ifndef FERROWCONFIG_API_INSTALLER_H
#define FERROWCONFIG_API_INSTALLER_H

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* One entry of the string stack: the next node, then the entry's text. */
typedef struct _stack_t {
    struct _stack_t* next;
    char16_t text[1];
} _stack_t;

/* The installer's execution flags; the plug-in uses only exec_error. */
typedef struct {
    int autoclose;
    int all_user_var;
    int exec_error;
    int abort;
    int exec_reboot;
    int reboot_called;
    int cur_insttype;
    int plugin_api_version;
    int silent;
    int instdir_error;
    int rtl;
    int errlvl;
    int alter_reg_view;
    int status_update;
} exec_flags_t;

/* What the installer hands every call besides its stack and variables. */
typedef struct {
    exec_flags_t* exec_flags;
    int (*ExecuteCodeSegment)(int, void*);
    void (*validate_filename)(char16_t*);
    int (*RegisterPluginCallback)(void*, void*);
} extra_parameters;

/* The number of user variables in the variable block. */
#define INSTALLER_USER_VARIABLES 25

/* The calling shape of every export. */
typedef void installer_export_fn(void* parent, int string_size, char16_t* variables, _stack_t** stacktop,
                                 extra_parameters* extra);

/* The exports (libFerrowConfig.so). Arguments, top of stack first:
 *   Load            path of config.json                 replaces the plug-in object and loads the file
 *   Get             key path                            pushes the value ("" on every failure)
 *   Set             key path, value                     stores the value as text
 *   Delete          key path                            removes the section or field
 *   Save            path to write                       writes config.json atomically, mode 0600
 *   CreateShortcut  shortcut path, target               ".desktop": a desktop entry; else a symbolic link
 * Every export but Load needs a loaded object. Arguments are consumed even when
 * the call fails. */
installer_export_fn Load;
installer_export_fn Get;
installer_export_fn Set;
installer_export_fn Delete;
installer_export_fn Save;
installer_export_fn CreateShortcut;

#ifdef __cplusplus
}
#endif

#endif
