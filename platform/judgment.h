/* What a look at something the player has (a settings file, a mods
 * folder, a toolchain pack, an options file) found, before anything moves,
 * renames, removes or rewrites it.
 *
 * A look has three answers. The thing is sound; or it is bad by its own
 * bytes or its own tools (a syntax error, a compiler that fails its probe);
 * or the look could not be made (the reader did not run, the disk is full,
 * the drive is not mounted, a link leads nowhere, the machine ran out of
 * processes), for a cause it names. Only the second may act on what the
 * player has: an act asks for a Warrant, and only a bad judgment gives one.
 * "I could not look" is never "what I looked at is bad or gone". */
#ifndef KESTROVAN_PLATFORM_JUDGMENT_H
#define KESTROVAN_PLATFORM_JUDGMENT_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

/* The leave to move, rename, remove or rewrite one thing of the player's:
 * made only from a judgment that found it bad, and carrying why. */
class Warrant {
public:
    const std::string& why() const { return why_; }

private:
    friend class Judgment;
    explicit Warrant(std::string why) : why_(std::move(why)) {}
    std::string why_;
};

class Judgment {
public:
    enum class Answer : uint8_t {
        Sound,        // looked at, and whole
        Bad,          // looked at, and bad by its own bytes or tools
        CouldNotJudge // not looked at: the cause is the machine's, not the thing's
    };

    static Judgment sound() { return Judgment(Answer::Sound, std::string()); }
    static Judgment bad(std::string why) { return Judgment(Answer::Bad, std::move(why)); }
    static Judgment could_not_judge(std::string why) { return Judgment(Answer::CouldNotJudge, std::move(why)); }

    Answer answer() const { return answer_; }
    bool is_sound() const { return answer_ == Answer::Sound; }
    bool is_bad() const { return answer_ == Answer::Bad; }
    bool could_not_judge() const { return answer_ == Answer::CouldNotJudge; }
    /* Why it is bad, or why it could not be judged; empty when sound. */
    const std::string& why() const { return why_; }

    /* The leave to act, for a bad judgment alone. */
    std::optional<Warrant> warrant() const
    {
        if (answer_ != Answer::Bad)
            return std::nullopt;
        return Warrant(why_);
    }

private:
    Judgment(Answer answer, std::string why) : answer_(answer), why_(std::move(why)) {}
    Answer answer_;
    std::string why_;
};

#endif
