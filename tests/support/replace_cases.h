// The ways a player may have set up a file that a store replaces: the
// store must write through links to their final target and keep the
// file's permission bits.
#ifndef KESTROVAN_TESTS_SUPPORT_REPLACE_CASES_H
#define KESTROVAN_TESTS_SUPPORT_REPLACE_CASES_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kvtest {

// Sets path up in turn as an absolute link, a relative link into a folder
// beside it, a link to a missing file, a 0600 file and no file at all,
// each time with old_text as the existing content, and calls write(),
// which must replace the file at path. Expects the link to stay a link,
// its target to hold new content with its permission bits, owner, group,
// access ACL and user attributes kept (a new file: 0666 less the umask)
// and nothing else left behind. Only root gives the old file another owner
// or group: as any other user those cases are left out and the test skips,
// naming them, once the others ran.
void expect_replace_keeps_setup(const std::string& path, const std::string& old_text,
                                const std::function<bool()>& write);

// The bytes of an access ACL (the kernel's system.posix_acl_access form)
// that adds read for one more user to an owner-rw, group-r file.
std::string access_acl_granting_read(uint32_t uid);
// The access ACL and user.* attributes of the file at path (links not
// followed), by name.
std::map<std::string, std::string> shared_attributes(const std::string& path);

} // namespace kvtest

#endif
