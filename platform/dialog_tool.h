/* The desktop's own dialog programs (zenity, kdialog, xmessage), which the
 * file dialogs and the message boxes start for the player. They read and
 * show text in the character set of their locale: started in "C" (a
 * machine or service that sets no locale) zenity refuses text outside
 * ASCII outright and shows nothing, and a path outside ASCII comes back
 * mangled. Every one of them therefore starts in the environment below. */
#ifndef KESTROVAN_PLATFORM_DIALOG_TOOL_H
#define KESTROVAN_PLATFORM_DIALOG_TOOL_H

#ifdef __cplusplus

#include <cstdint>
#include <string>
#include <vector>

/* Our environment ("NAME=value" entries) with a UTF-8 locale: the player's
 * own when every part of it loads and it is UTF-8, so the dialog speaks
 * the desktop's language; otherwise LC_ALL=C.UTF-8 (built into the C
 * library) in place of any LC_ALL, since a part that does not load would
 * leave the whole locale "C" again. */
std::vector<std::string> platform_dialog_environment();

/* The dialog could not be started (the program is gone, or no process
 * could be made). */
#define PLATFORM_DIALOG_RUN_NOT_STARTED (-1)
/* It did not exit by itself: a signal ended it (or it could not be waited
 * for). */
#define PLATFORM_DIALOG_RUN_KILLED (-2)

/* Runs a dialog program (args[0] a full path) in
 * platform_dialog_environment, in a process group of its own started and
 * waited for by the keeper, and waits for it: it ends with us, and a helper
 * it leaves behind holds nothing of ours. Its standard output is collected
 * into output; with errors_too its standard error as well (else that goes
 * to ours). Returns its exit status, or one of the two values above. */
int32_t platform_dialog_run(const std::vector<std::string>& args, bool errors_too, std::string& output);

#endif

#endif
