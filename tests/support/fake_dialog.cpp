/*
 * Plays a dialog program with a generated shell script that reports back through files in one
 * folder. The constructor writes the answers one per line, writes the script and points PATH at
 * the folder. Each run takes the next number from the count file, records its arguments and locale
 * under it and acts on the answer line of that number. The methods only read those files, so they
 * see runs made by other processes.
 */
#include "fake_dialog.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child_wait.h"
#include "test_files.h"

namespace kvtest {

FakeDialog::FakeDialog(const std::string& dir, const char* program, const std::vector<std::string>& answers)
    : dir_(dir)
{
    // The script moves files about in dir: never in a folder it cannot name.
    if (dir.empty() || dir[0] != '/' || dir.find('\'') != std::string::npos)
        std::abort();
    {
        std::ofstream a(dir + "/answers");
        for (const std::string& s : answers)
            a << s << "\n";
    }
    const std::string script = dir + "/" + program;
    {
        std::ofstream s(script);
        // The script names its tools by full path, because PATH holds nothing but this folder when
        // it runs.
        s << "#!/bin/sh\n"
          << "d='" << dir << "'\n"
          << "n=$(/usr/bin/cat \"$d/count\" 2>/dev/null || echo 0)\n"
          << "n=$((n+1))\n"
          // A test waits for the count and then reads the run's
          // arguments: the arguments are in place first, and each file
          // appears whole under its name (written aside, then renamed).
          << "printf '%s\\0' \"$0\" \"$@\" > \"$d/.args.$$\"\n"
          << "printf '%s' \"${LC_ALL-}\" > \"$d/locale.$n\"\n"
          << "/usr/bin/mv -f \"$d/.args.$$\" \"$d/args.$n\"\n"
          << "echo $n > \"$d/.count.$$\"\n"
          << "/usr/bin/mv -f \"$d/.count.$$\" \"$d/count\"\n"
          << "a=$(/usr/bin/sed -n \"${n}p\" \"$d/answers\")\n"
          << "if [ \"$a\" = HOLD ]; then\n"
          << "  echo $$ > \"$d/.pid.$$\"\n"
          << "  /usr/bin/mv -f \"$d/.pid.$$\" \"$d/pid.$n\"\n"
          << "  exec " << kHold << "\n"
          << "fi\n"
          << "[ -z \"$a\" ] && exit 1\n"
          << "[ \"$a\" = CANCEL ] && exit 1\n"
          << "printf '%s\\n' \"$a\"\n";
    }
    chmod(script.c_str(), 0755);
    if (const char* old = std::getenv("PATH")) {
        had_path_ = true;
        // Copied, since the setenv below may invalidate the pointer getenv gave.
        old_path_ = old;
    }
    setenv("PATH", dir.c_str(), 1);
}

FakeDialog::~FakeDialog()
{
    if (had_path_)
        setenv("PATH", old_path_.c_str(), 1);
    else
        unsetenv("PATH");
}

int FakeDialog::runs() const
{
    const std::string c = read_file(dir_ + "/count");
    return c.empty() ? 0 : std::atoi(c.c_str());
}

// The script raises the count before it records the process id, so runs() can report a held run
// slightly before its id is there.
pid_t FakeDialog::held(int n) const { return read_pid_file(dir_ + "/pid." + std::to_string(n)); }

std::string FakeDialog::locale(int n) const { return read_file(dir_ + "/locale." + std::to_string(n)); }

// Each argument ends in a zero byte, so empty ones survive: a, 0, 0, b, 0 splits into "a", "" and
// "b".
std::vector<std::string> FakeDialog::args(int n) const
{
    const std::string raw = read_file(dir_ + "/args." + std::to_string(n));
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        const size_t end = raw.find('\0', start);
        out.push_back(raw.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

} // namespace kvtest
