// Save-state slots: requests, admission at safe points, the files they
// write, loads through the scheduler, deferral, migration and status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "captured_output.h"
#include "fake_kernel.h"
#include "gpu/gpu.h"
#include "machine/exceptions.h"
#include "machine/scheduler.h"
#include "states/boot_state.h"
#include "states/savestate.h"
#include "states_fixture.h"
#include "test_files.h"
#include "case_names.h"
#include "other_user.h"

using namespace sst;

namespace {

constexpr uint32_t kMain = 0x80011000u;
constexpr uint32_t kResume = 0x80011100u;

// Guest functions: nothing with a destructor may live in them, since the
// scheduler long-jumps across them.
int g_resumes;
uint32_t g_resume_pc;
// The machine's digests when resume_fn ran. Comparing those of the saving run with those of the
// loading run shows whether a load restored the state.
Digests g_at_resume;

// Slots that main_fn should stage; -1 stages nothing, since 0 is a valid slot.
int g_stage_save = -1, g_stage_load = -1;

// Stages what the test asks for, as the host frame does while the guest
// runs, then reaches a check point.
void main_fn(CPUState* cpu)
{
    // If the request is refused, the function returns before the check point. resume_fn then never
    // runs, and the test sees it in g_resumes.
    if (g_stage_save >= 0 && savestate_request_save(g_stage_save) != 1)
        return;
    if (g_stage_load >= 0 && savestate_request_load(g_stage_load) != 1)
        return;
    // Cleared before the check point, because the scheduler may jump away from there and not come
    // back to this line. A later run of main_fn must not stage the same request again.
    g_stage_save = g_stage_load = -1;
    // kResume is the hint: the address at which the guest goes on after a save or an interrupt.
    psx_check_interrupts_at(cpu, kResume);
}
void resume_fn(CPUState* cpu)
{
    g_resumes++;
    g_resume_pc = cpu->pc;
    g_at_resume = take_digests(*cpu);
}

// Milliseconds, moved by hand, so the deferral limit is tested without waiting.
uint64_t g_now_ms;
uint64_t fake_now() { return g_now_ms; }

std::string file(const std::string& p) { return kvtest::read_file(p); }
bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Registers the two guest functions but leaves the store unconfigured. Tests call configure()
// themselves, which lets others check how an unconfigured store answers.
class Slots : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        g_resumes = 0;
        g_stage_save = g_stage_load = -1;
        fake_kernel_register(kMain, main_fn);
        fake_kernel_register(kResume, resume_fn);
    }
    void TearDown() override
    {
        // Some tests raise the flag and leave it up. Left set, it would make a later test's poll
        // look as if it ran at the scheduler's boundary.
        g_sched_snapshot_boundary = 0;
        MachineTest::TearDown();
    }
    void configure(const char* token = "openbios") { savestate_configure(dir_.c_str(), checksum(), kEntryPc, token, 0); }
    // Spells out the naming scheme instead of asking savestate_slot_path, so the tests also pin
    // the names on disk: slot(3, ".thumb") ends in /openbios/state_80010000_slot03.thumb.
    std::string slot(int n, const char* ext = ".pst") const
    {
        char name[64];
        std::snprintf(name, sizeof name, "/openbios/state_80010000_slot%02d%s", n, ext);
        return dir_ + name;
    }
    std::string log() const { return file(dir_ + "/writable-state.log"); }
    std::string status_json() const
    {
        char j[160];
        EXPECT_EQ(savestate_status_json(j, sizeof j), 1);
        return j;
    }
    // A save carried out at once: the poll runs at the scheduler's boundary.
    void save_at_boundary(int n)
    {
        ASSERT_EQ(savestate_request_save(n), 1);
        cpu_.pc = kResume;
        // The flag stands for the point where no guest function is on the stack. The poll then
        // writes the save itself; without the flag it would try to unwind or wait. It is lowered
        // again so that later polls behave normally.
        g_sched_snapshot_boundary = 1;
        savestate_poll(&cpu_, kResume);
        g_sched_snapshot_boundary = 0;
    }
};

// The save run goes main_fn, check point, unwind to the scheduler, write, then resume_fn. The load
// run starts at main_fn too, but the state it loads takes over and execution goes on at the saved
// address. So resume_fn runs once per run, and its digests can be compared.
TEST_F(Slots, SaveUnwindsToTheSchedulerBoundaryAndALoadRestoresAndRedispatches)
{
    configure();
    EXPECT_EQ(status_json(), "\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":-1");
    kvtest::CapturedStderr captured_err;
    g_stage_save = 3;
    cpu_.pc = kMain;
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    std::string err = captured_err.text();

    ASSERT_EQ(g_resumes, 1);
    EXPECT_EQ(g_resume_pc, kResume);
    // Copied, because the second run overwrites g_at_resume.
    const Digests saved = g_at_resume;
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_STREQ(savestate_last_status_detail(), "saved slot 4");
    EXPECT_EQ(savestate_last_save_pc(), kResume);
    EXPECT_EQ(status_json(), "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":3");
    EXPECT_NE(err.find("savestate: admitting slot 3 at scheduler boundary (hint=0x80011100 resolved=0x80011100)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("savestate: SAVED slot 3 @ pc=0x80011100 -> " + slot(3)), std::string::npos) << err;
    EXPECT_NE(err.find("writable-state: event=save_write slot=3 outcome=success path=\"" + slot(3) + "\" bytes="),
              std::string::npos)
        << err;
    // The exact listing also shows that no temporary file is left beside the state and its
    // thumbnail.
    EXPECT_EQ(kvtest::list_dir(dir_ + "/openbios"),
              (std::vector<std::string>{"state_80010000_slot03.pst", "state_80010000_slot03.thumb"}));
    EXPECT_EQ(file(slot(3, ".thumb")).size(), SAVESTATE_THUMB_BYTES);
    EXPECT_EQ(savestate_slot_exists(3), 1);
    char reasons[128];
    EXPECT_EQ(savestate_slot_compatible(3, reasons, sizeof reasons), 1);
    // Reads the resume address back from the file itself, to show that the snapshot holds the
    // address given as the hint.
    uint32_t pc = 0;
    EXPECT_EQ(boot_state_peek_cpu_context(slot(3).c_str(), &pc, nullptr, nullptr), 1);
    EXPECT_EQ(pc, kResume);

    // Changes the machine between save and load. Without this the digests would match even if the
    // load did nothing.
    disturb();
    cpu_.pc = kMain;
    kvtest::CapturedStderr captured_err2;
    g_stage_load = 3;
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    err = captured_err2.text();
    ASSERT_EQ(g_resumes, 2);
    EXPECT_EQ(g_resume_pc, kResume);
    EXPECT_EQ(g_at_resume.differing(saved), "");
    // The flag is handed out once: the first call takes it and the second finds nothing. One
    // caller therefore has to own the reaction to a finished load.
    EXPECT_EQ(savestate_take_load_completed(), 1);
    EXPECT_EQ(savestate_take_load_completed(), 0);
    EXPECT_STREQ(savestate_last_status_detail(), "loaded slot 4");
    // The generation counts finished operations, the save and then the load. A request that is
    // merely staged does not raise it.
    EXPECT_EQ(status_json(), "\"generation\":2,\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":3");
    EXPECT_NE(err.find("savestate: LOADED slot 3 -> resuming pc=0x80011100 (boot="), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: load_timing read=0.0 inflate="), std::string::npos) << err;

    const std::string l = log();
    // Each event must be in the log, but the search does not check their order.
    for (const char* line :
         {"event=startup slot=-1 root=\"", "event=save_request slot=3 outcome=staged",
          "event=save_admission slot=3 outcome=unwind_to_flat_scheduler hint=0x80011100 resolved=0x80011100",
          "event=save_write slot=3 outcome=success", "event=load_request slot=3 outcome=staged",
          "event=load_preflight slot=3 outcome=accepted", "event=load_apply slot=3 outcome=success pc=0x80011100",
          "event=load_resume slot=3 outcome=ready_for_flat_redispatch pc=0x80011100"})
        EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
    EXPECT_EQ(l.rfind("epoch=", 0), 0u);
}

struct RequestCase {
    const char* name;
    bool configured;
    bool load;
    int slot;
    const char* status;
    const char* event;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Requests : public Slots, public ::testing::WithParamInterface<RequestCase> {};

// Messages show the slot counted from 1 while the log keeps the raw index, so slot 12 reads as 13
// and slot -1 as 0. A refusal must leave nothing pending. Without a configured folder there is no
// log file to look at, so the event is then checked on stderr alone.
TEST_P(Requests, RefusedRequestsSayWhyAndStageNothing)
{
    const RequestCase& c = GetParam();
    if (c.configured)
        configure();
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(c.load ? savestate_request_load(c.slot) : savestate_request_save(c.slot), 0);
    const std::string err = captured_err.text();
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_STREQ(savestate_last_status_detail(), c.status);
    EXPECT_NE(err.find(c.event), std::string::npos) << err;
    if (c.configured) {
        EXPECT_NE(log().find(c.event), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        RequestCase{"save_slot_12", true, false, 12, "save rejected: invalid slot 13",
                    "event=save_reject slot=12 reason=invalid_slot"},
        RequestCase{"load_slot_12", true, true, 12, "load rejected: invalid slot 13",
                    "event=load_reject slot=12 reason=invalid_slot"},
        RequestCase{"negative_slot", true, false, -1, "save rejected: invalid slot 0",
                    "event=save_reject slot=-1 reason=invalid_slot"},
        RequestCase{"save_unconfigured", false, false, 0, "save rejected: storage is not configured",
                    "event=save_reject slot=0 reason=not_configured"},
        RequestCase{"load_unconfigured", false, true, 0, "load rejected: storage is not configured",
                    "event=load_reject slot=0 reason=not_configured"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Slots, SaveFolderThatWouldBeCutIsRefused)
{
    // Past what the system opens, or with a name over its limit: a cut
    // folder would put the player's states somewhere else.
    std::string root = dir_;
    // Each round adds 201 bytes until the path passes 4200. Its parts stay at 200 bytes, so only
    // the limit on the whole path is broken. The second folder has a single name of 256 bytes and
    // breaks only the limit on one name.
    while (root.size() < 4200)
        root += "/" + std::string(200, 'r');
    for (const std::string& bad : {root, dir_ + "/" + std::string(256, 'r')}) {
        kvtest::CapturedStderr captured_err;
        savestate_configure(bad.c_str(), checksum(), kEntryPc, "openbios", 0);
        const std::string why = bad == root ? "its name is too long (at most 4095 bytes)"
                                            : "a name in it is too long (at most 255 bytes between slashes)";
        EXPECT_NE(captured_err.text().find("savestate: save folder " + bad + " refused: " + why +
                                                              "; save states are off\n"),
                  std::string::npos);
    }
    EXPECT_EQ(savestate_request_save(0), 0);
    EXPECT_STREQ(savestate_last_status_detail(), "save rejected: storage is not configured");
    // Nothing may be created on the way to refusing a folder, not even its leading parts.
    EXPECT_EQ(kvtest::list_dir(dir_), std::vector<std::string>{});
}

TEST_F(Slots, RequestIsStagedUntilASafePoint)
{
    configure();
    ASSERT_EQ(savestate_request_save(3), 1);
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_STREQ(savestate_last_status_detail(), "save slot 4 requested");
    EXPECT_EQ(status_json(), "\"generation\":0,\"pending\":1,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":3");
    EXPECT_FALSE(exists(slot(3)));
    // a request at the top of the scheduler loop is carried out there
    cpu_.pc = kResume;
    // No guest function is running when the loop starts, so the save needs no unwinding. It is
    // written first, and the guest then runs once from kResume.
    EXPECT_EQ(psx_scheduler_run(&cpu_), PSX_SCHED_ESCAPE_STOP);
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_TRUE(exists(slot(3)));
    EXPECT_EQ(g_resumes, 1);
}

TEST_F(Slots, DeferredSaveGivesUpAfter2000MillisecondsOnTheInjectedClock)
{
    configure();
    savestate_set_clock(fake_now);
    g_now_ms = 10000;
    ASSERT_EQ(savestate_request_save(5), 1);
    kvtest::CapturedStderr captured_err;
    // outside a guest dispatch nothing can be unwound: the save waits
    for (uint64_t t : {10000u, 10500u, 11999u}) {
        // The request was made at 10000, so 11999 is 1999 ms later and still waits, while 12000
        // reaches the limit exactly and gives up.
        g_now_ms = t;
        savestate_poll(&cpu_, kResume);
        ASSERT_EQ(savestate_pending(), 1) << t;
    }
    g_now_ms = 12000;
    savestate_poll(&cpu_, kResume);
    const std::string err = captured_err.text();
    EXPECT_EQ(savestate_pending(), 0);
    // Four polls leave a single deferral line: the reason is reported when the waiting starts and
    // not repeated at each poll.
    EXPECT_EQ(kvtest::count_of(err, "savestate: deferring slot 5"), 1u) << err;
    EXPECT_NE(err.find("savestate: deferring slot 5 \xE2\x80\x94 waiting for scheduler snapshot boundary "
                       "[waiting_flat_scheduler] (hint=0x80011100 resolved=0x80011100 safe=1 site=0)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 5 \xE2\x80\x94 no scheduler snapshot boundary"), std::string::npos)
        << err;
    EXPECT_STREQ(savestate_last_status_detail(), "save rejected: no serializable scheduler boundary within 2s");
    // Like the flag for a finished load, this one can be taken only once.
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_take_save_failed(), 0);
    EXPECT_NE(log().find("event=save_reject slot=5 reason=bounded_timeout last=waiting_flat_scheduler"),
              std::string::npos);
    // A save that gave up counts as a finished operation too, so the generation moves on with
    // last_ok at 0.
    EXPECT_EQ(status_json(), "\"generation\":1,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":5");
    EXPECT_FALSE(exists(slot(5)));
}

TEST_F(Slots, WithoutAHintASaveAtTheBoundaryNeedsTheContextsOwnPc)
{
    configure();
    ASSERT_EQ(savestate_request_save(0), 1);
    cpu_.pc = kResume;
    g_sched_snapshot_boundary = 1;
    kvtest::CapturedStderr captured_err;
    // A hint of 0 means that the caller knows no resume address. The fallback address is accepted
    // because the context's own pc agrees with it.
    savestate_poll(&cpu_, 0);
    std::string err = captured_err.text();
    EXPECT_NE(err.find("savestate: slot 0 resume_pc was 0 \xE2\x80\x94 using fallback pc=0x80011100"),
              std::string::npos)
        << err;
    EXPECT_TRUE(exists(slot(0)));

    ASSERT_EQ(savestate_request_save(1), 1);
    // With the pc at 0 nothing confirms the fallback, which may be out of date. The save is put
    // off and stays pending, and no file is written.
    cpu_.pc = 0;
    kvtest::CapturedStderr captured_err2;
    savestate_poll(&cpu_, 0);
    err = captured_err2.text();
    EXPECT_NE(err.find("[no_hint_stale_fallback]"), std::string::npos) << err;
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_FALSE(exists(slot(1)));
}

struct AdmissionCase {
    const char* name;
    // The inputs of the decision as plain values, in the order given above the table. Without a
    // live machine behind them, combinations that are hard to reach can be tried directly.
    SaveAdmissionFacts facts;
    // 0 writes the save now, 1 unwinds to the scheduler first, 2 waits and tries again later.
    int32_t decision;
    const char* reason;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class Admission : public ::testing::TestWithParam<AdmissionCase> {};

// The table also fixes which rule wins. A missing boundary is answered before the guest context is
// looked at, which is why unwind_first gets 1 although its context is not flat. With the first
// fact at 0, neither a boundary nor a matching pc is asked for.
TEST_P(Admission, DecisionAndReasonFollowTheRules)
{
    const AdmissionCase& c = GetParam();
    EXPECT_EQ(savestate_admission_decide(&c.facts), c.decision);
    EXPECT_STREQ(savestate_admission_reason(&c.facts), c.reason);
}

// hle, boundary, can_unwind, flat_ok, safe_site, dispatchable, hint, resolved, cpu_pc
INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(
        AdmissionCase{"unwind_first", {1, 0, 1, 0, 1, 1, kResume, kResume, kResume}, 1, "waiting_flat_scheduler"},
        AdmissionCase{"cannot_unwind", {1, 0, 0, 1, 1, 1, kResume, kResume, kResume}, 2, "waiting_flat_scheduler"},
        AdmissionCase{"at_boundary", {1, 1, 0, 1, 1, 1, kResume, kResume, 0}, 0, "ok"},
        AdmissionCase{"unsafe_context", {1, 1, 0, 0, 1, 1, kResume, kResume, kResume}, 2, "unsafe_guest_context"},
        AdmissionCase{"dirty_pump_site", {1, 1, 0, 1, 0, 1, kResume, kResume, kResume}, 2, "dirty_pump_site"},
        AdmissionCase{"no_hint_cpu_agrees", {1, 1, 0, 1, 1, 1, 0, kResume, kResume & 0x1FFFFFFFu}, 0, "ok"},
        AdmissionCase{"no_hint_no_cpu_pc", {1, 1, 0, 1, 1, 1, 0, kResume, 0}, 2, "no_hint_stale_fallback"},
        AdmissionCase{"no_hint_stale", {1, 1, 0, 1, 1, 1, 0, kResume, kMain}, 2, "no_hint_stale_fallback"},
        AdmissionCase{"not_dispatchable", {1, 1, 0, 1, 1, 0, kResume, 0, kResume}, 2, "resume_pc_not_dispatchable"},
        AdmissionCase{"fiber_scheduler", {0, 0, 0, 1, 1, 1, kResume, kResume, 0}, 0, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdmissionRules, PcMatchAndFlatContext)
{
    // Both addresses name the same physical word, 0x00011100, through the cached and the uncached
    // segment, so they count as equal. A pc of 0 does not match, and neither does one that is four
    // bytes off.
    EXPECT_EQ(savestate_admission_pc_matches_cpu(0x80011100u, 0xA0011100u), 1);
    EXPECT_EQ(savestate_admission_pc_matches_cpu(0x80011100u, 0), 0);
    EXPECT_EQ(savestate_admission_pc_matches_cpu(0x80011100u, 0x80011104u), 0);
    EXPECT_EQ(savestate_flat_context_ok(kResume, 0x801FFF00u), 1);
    // The scratchpad is 1 KiB from 0x1F800000, so 0x1F8003FC is its last word and 0x1F800400 lies
    // just past it. A stack pointer must also be a multiple of 4, which 0x801FFF02 is not.
    EXPECT_EQ(savestate_flat_context_ok(kResume, 0x1F8003FCu), 1); // stack in the scratchpad
    EXPECT_EQ(savestate_flat_context_ok(kResume, 0x1F800400u), 0);
    EXPECT_EQ(savestate_flat_context_ok(kResume, 0x801FFF02u), 0);
    EXPECT_EQ(savestate_flat_context_ok(kResume, 0), 0);
    // Refused addresses: zero, low memory around the exception vectors, the BIOS ROM with its
    // reset and exception entries, and one that is not a multiple of 4. A state resumed there
    // would not be in ordinary program code.
    for (uint32_t pc : {0u, 0x80000000u, 0x80000080u, 0xBFC00180u, 0xBFC00000u, 0x80011102u, 0x80000048u})
        EXPECT_EQ(savestate_flat_context_ok(pc, 0x801FFF00u), 0) << std::hex << pc;
}

// Runs in a process of its own, started with PSX_HLE_SCHEDULER=0; says
// what went wrong (empty when nothing did).
std::string plain_mode_checks(CPUState* cpu, const std::string& dir, uint32_t sum)
{
    std::string bad;
    savestate_configure(dir.c_str(), sum, kEntryPc, "openbios", 0);
    // The load is refused when it is requested, before it matters whether slot 0 has a file.
    if (savestate_request_load(0) != 0 ||
        std::strcmp(savestate_last_status_detail(), "load rejected: HLE scheduler is disabled") != 0)
        bad += "load was not refused; ";
    if (savestate_request_save(0) != 1)
        bad += "save was not staged; ";
    cpu->pc = kResume;
    // No boundary flag is raised here. In this mode a single poll is enough to write the save.
    savestate_poll(cpu, kResume);
    if (std::strcmp(savestate_last_status_detail(), "saved slot 1") != 0)
        bad += std::string("not saved: ") + savestate_last_status_detail();
    return bad;
}

TEST_F(Slots, WithoutTheHleSchedulerLoadsAreRefusedAndSavesTakeThePlainerRule)
{
    // The threadsafe style starts the test program afresh for the child, so the variable set below
    // is already there when the child's code first looks at it. A plain fork would inherit
    // whatever had been read before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    EXPECT_EXIT(
        {
            const std::string bad = plain_mode_checks(&cpu_, dir_, checksum());
            std::fprintf(stderr, "%s", bad.c_str());
            std::exit(bad.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("PSX_HLE_SCHEDULER");
}

TEST_F(Slots, FailedSaveLeavesThePreviousFilesWhole)
{
    configure();
    save_at_boundary(0);
    ASSERT_STREQ(savestate_last_status_detail(), "saved slot 1");
    const std::string pst = file(slot(0)), thumb = file(slot(0, ".thumb"));
    // Changes one register, so the second snapshot differs from the first. If the failed save had
    // replaced the file, the comparison below would show it.
    cpu_.gpr[9] ^= 1;
    {
        // Caps files at 1000 bytes for this block. The snapshot, the thumbnail and the 5000-byte
        // buffer are all larger, so each write fails part of the way. The cap ends with the block,
        // before the files are read back.
        FileSizeLimit limit(1000);
        kvtest::CapturedStderr captured_err;
        save_at_boundary(0);
        const std::string err = captured_err.text();
        EXPECT_NE(err.find("savestate: SAVE FAILED slot 0 @ pc=0x80011100"), std::string::npos) << err;
        EXPECT_EQ(savestate_capture_thumb(0), 0);
        EXPECT_EQ(savestate_write_slot(0, (const uint8_t*)std::string(5000, 'x').data(), 5000), 0);
    }
    EXPECT_STREQ(savestate_last_status_detail(), "save rejected: file write failed");
    EXPECT_EQ(savestate_take_save_failed(), 1);
    // A failed save clears the address of the last save, so the one from the first save is not
    // mistaken for current.
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    EXPECT_NE(log().find("event=save_write slot=0 outcome=failed path=\"" + slot(0) + "\" bytes=0"),
              std::string::npos);
    EXPECT_EQ(file(slot(0)), pst);
    EXPECT_EQ(file(slot(0, ".thumb")), thumb);
    // The aborted writes leave no partial or temporary files behind.
    EXPECT_EQ(kvtest::list_dir(dir_ + "/openbios"),
              (std::vector<std::string>{"state_80010000_slot00.pst", "state_80010000_slot00.thumb"}));
}

TEST_F(Slots, LoadsThatFailLeaveTheMachineAsItWas)
{
    configure();
    // A well-formed snapshot whose BIOS checksum is off by one, so it is refused for its origin
    // and not for damage.
    Bytes foreign = snapshot(cpu_, checksum() + 1, false);
    ASSERT_EQ(savestate_write_slot(2, foreign.data(), foreign.size()), 1);
    char reasons[128];
    EXPECT_EQ(savestate_slot_compatible(2, reasons, sizeof reasons), 0);
    EXPECT_EQ(std::string(reasons).rfind("bios=", 0), 0u) << reasons;
    EXPECT_EQ(savestate_slot_compatible(7, reasons, sizeof reasons), 0);
    EXPECT_STREQ(reasons, "missing");
    // Taken before either load. Both are refused, and the digests are compared after the second,
    // so a change made by either of them would show.
    const Digests before = take_digests(cpu_);

    ASSERT_EQ(savestate_request_load(2), 1);
    kvtest::CapturedStderr captured_err;
    savestate_poll(&cpu_, kResume);
    std::string err = captured_err.text();
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 2 " + slot(2) + " (resume="), std::string::npos) << err;
    EXPECT_STREQ(savestate_last_status_detail(), "load rejected: state apply failed");
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_NE(log().find("event=load_apply slot=2 outcome=failed"), std::string::npos);

    const uint8_t junk[100] = {1, 2, 3};
    // A state handed over from memory goes through the same staging and polling as a slot.
    ASSERT_EQ(savestate_request_load_blob_protocol(junk, sizeof junk), 1);
    kvtest::CapturedStderr captured_err2;
    savestate_poll(&cpu_, kResume);
    err = captured_err2.text();
    // The blob was rejected before its registers could be read, so the line shows them as zero.
    EXPECT_NE(err.find("savestate: LOAD FAILED blob (100 bytes, entry=80010000, resume=0x00000000 sp=0x00000000 "
                       "ra=0x00000000, rejected before apply)"),
              std::string::npos)
        << err;
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_EQ(take_digests(cpu_).differing(before), "");
    // Two failed loads make generation 2. The slot still reads 2 because the blob has no slot of
    // its own and leaves the earlier number in place.
    EXPECT_EQ(status_json(), "\"generation\":2,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":2");
}

TEST_F(Slots, SlotFilesQueriesAndSizeLimits)
{
    // The disc number becomes part of the file name, which keeps the slots of a game's discs
    // apart. It is set before configure() here, and set back to 0 below to return to names without
    // it.
    savestate_set_disc_scope(2);
    configure();
    char path[512];
    ASSERT_EQ(savestate_slot_path(11, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir_ + "/openbios/state_80010000_disc2_slot11.pst");
    EXPECT_EQ(savestate_slot_path(12, path, sizeof path), 0);
    // A buffer that cannot hold the whole path gets a refusal, not a shortened path that might
    // name another file.
    EXPECT_EQ(savestate_slot_path(0, path, 20), 0);
    savestate_set_disc_scope(0);
    configure();

    // an empty file counts as missing
    FILE* f = std::fopen(slot(4).c_str(), "wb");
    std::fclose(f);
    // Starts at an odd value to show that a failed query writes 0 and does not leave the caller's
    // old number standing.
    int64_t mtime = 77;
    EXPECT_EQ(savestate_slot_exists(4), 0);
    EXPECT_EQ(savestate_slot_mtime(4, &mtime), 0);
    EXPECT_EQ(mtime, 0);

    // slot reads stop at 8 MiB
    Bytes big(SAVESTATE_SLOT_FILE_MAX + 1ull, 7);
    ASSERT_EQ(savestate_write_slot(4, big.data(), big.size()), 1);
    // Deliberately not null, like the 9 below, so the checks show that a refused read resets both
    // results.
    uint8_t* data = (uint8_t*)1;
    uint64_t size = 9;
    kvtest::CapturedStderr captured_err;
    EXPECT_EQ(savestate_read_slot(4, &data, &size), 0);
    EXPECT_NE(captured_err.text().find("refused: file size out of range"), std::string::npos);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    // Exactly at the limit, which is still accepted.
    big.pop_back();
    ASSERT_EQ(savestate_write_slot(4, big.data(), big.size()), 1);
    ASSERT_EQ(savestate_read_slot(4, &data, &size), 1);
    EXPECT_EQ(size, (uint64_t)SAVESTATE_SLOT_FILE_MAX);
    // The buffer belongs to the caller after a successful read and is released with free().
    std::free(data);
    EXPECT_EQ(savestate_slot_exists(4), 1);
    EXPECT_EQ(savestate_slot_mtime(4, &mtime), 1);
    EXPECT_GT(mtime, 0);
    EXPECT_EQ(savestate_read_slot(4, nullptr, &size), 0);
}

TEST_F(Slots, ThumbnailSamplesTheDisplayAndABlankedDisplayIsBlack)
{
    configure();
    ASSERT_EQ(savestate_capture_thumb(1), 1);
    std::vector<uint32_t> px(128 * 96);
    ASSERT_EQ(savestate_read_thumb(1, px.data(), 128, 96), 1);
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // Checks the corners, edges and middle. Each thumbnail pixel is the display pixel at the
    // scaled position, rounded down, with full opacity: on a display 320 wide, column 64 takes
    // column 160 and column 127 takes column 317.
    for (int y : {0, 50, 95})
        for (int x : {0, 64, 127})
            EXPECT_EQ(px[(size_t)y * 128 + x],
                      gpu_display_pixel_argb(&info, x * info.width / 128, y * info.height / 96) | 0xFF000000u);
    // The size asked for must match the stored one; the image is not scaled to fit.
    EXPECT_EQ(savestate_read_thumb(1, px.data(), 160, 120), 0);
    const std::string t = file(slot(1, ".thumb"));
    // The magic followed by 128 and 96 as little-endian words. The length is given explicitly
    // because the string has zero bytes inside.
    EXPECT_EQ(t.substr(0, 12), std::string("PSTH\x80\0\0\0\x60\0\0\0", 12));

    gpu_write_gp1(0x03000001u); // display off
    ASSERT_EQ(savestate_capture_thumb(1), 1);
    ASSERT_EQ(savestate_read_thumb(1, px.data(), 128, 96), 1);
    for (uint32_t p : px)
        ASSERT_EQ(p, 0xFF000000u);
}

// Writes just a 36-byte header with magic, version and BIOS checksum. The migration sorts states
// by that checksum, so no machine data is needed behind it.
void write_legacy(const std::string& path, uint32_t bios)
{
    Bytes b(36, 0);
    put_u32(b, 0, BOOT_STATE_MAGIC);
    put_u32(b, 4, BOOT_STATE_VERSION);
    put_u32(b, 8, bios);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

TEST_F(Slots, LegacyStatesMoveIntoTheirBiosFolderOnce)
{
    const std::string root = dir_ + "/root";
    mkdir(root.c_str(), 0777);
    mkdir((root + "/openbios").c_str(), 0777);
    write_legacy(root + "/state_80010000_slot00.pst", 0x1234u);  // open BIOS
    write_legacy(root + "/state_ABC_slot01.pst", 0x9999u);       // retail BIOS
    write_legacy(root + "/state_80010000_slot02.pst", 0x1234u);  // already in the target
    // Has a different checksum from the file in the root, so the two can be told apart. The
    // migration must not overwrite it; the one in the root is counted as skipped.
    write_legacy(root + "/openbios/state_80010000_slot02.pst", 0x5555u);
    write_legacy(root + "/state_80010000_disc1_slot00.pst", 0x1234u); // not the old naming
    write_legacy(root + "/state_123456789_slot00.pst", 0x1234u);      // nine digits
    kvtest::CapturedStdout captured_out;
    // The last argument is the open BIOS's checksum. States that carry it go to openbios and the
    // others to scph1001, whichever folder is active. The trailing slashes are there to be
    // stripped, as the check of the root shows.
    savestate_configure((root + "//").c_str(), checksum(), kEntryPc, "openbios", 0x1234u);
    const std::string out = captured_out.text();
    EXPECT_NE(out.find("kestrovan: savestate BIOS isolate \xE2\x80\x94 migrated 2 legacy .pst (skipped 1) under " +
                       root),
              std::string::npos)
        << out;
    EXPECT_STREQ(savestate_root_dir(), root.c_str());
    EXPECT_EQ(std::string(savestate_dir()), root + "/openbios");
    // The marker is what makes the migration run once. It also records the counts: slot00 and
    // slot01 moved, slot02 skipped. Files with other naming are not counted.
    EXPECT_EQ(file(root + "/.pst_bios_isolated"), "kestrovan-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");
    EXPECT_EQ(kvtest::list_dir(root + "/openbios"),
              (std::vector<std::string>{"state_80010000_slot00.pst", "state_80010000_slot02.pst"}));
    EXPECT_EQ(kvtest::list_dir(root + "/scph1001"), std::vector<std::string>{"state_ABC_slot01.pst"});
    EXPECT_TRUE(exists(root + "/state_80010000_slot02.pst"));
    EXPECT_TRUE(exists(root + "/state_80010000_disc1_slot00.pst"));

    // once per root: a later legacy file stays where it is
    write_legacy(root + "/state_80010000_slot05.pst", 0x1234u);
    savestate_configure(root.c_str(), checksum(), kEntryPc, "openbios", 0x1234u);
    EXPECT_TRUE(exists(root + "/state_80010000_slot05.pst"));

    // an empty root still gets its marker
    const std::string empty = dir_ + "/empty";
    savestate_configure(empty.c_str(), checksum(), kEntryPc, "scph1001", 0x1234u);
    EXPECT_EQ(file(empty + "/.pst_bios_isolated"), "kestrovan-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
    // The third text argument picks the active folder, also when there was nothing to migrate.
    EXPECT_EQ(std::string(savestate_dir()), empty + "/scph1001");
}

// A legacy state the migration could not read stays where it is, named
// with the reason (which BIOS wrote it is unknown); the ones it read move;
// the marker waits while one is left, so the next start tries again and
// moves it once it can be read.
struct UnreadLegacyCase {
    const char* name;
    enum Kind { MayNotBeRead, DanglingLink, Fifo, Folder } kind;
    // The exact reason expected in the message, so that each cause is told apart and not reported
    // as a general failure.
    const char* why;
};

void PrintTo(const UnreadLegacyCase& c, std::ostream* os) { *os << c.name; }

class UnreadLegacyState : public Slots, public ::testing::WithParamInterface<UnreadLegacyCase> {};

TEST_P(UnreadLegacyState, StaysInPlaceAndIsTriedAgainAtTheNextStart)
{
    const UnreadLegacyCase& c = GetParam();
    const std::string root = dir_ + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
    // A readable state beside the held one. It has to move in the first start, which shows that
    // one bad entry does not stop the rest.
    write_legacy(root + "/state_ABC_slot01.pst", 0x9999u);
    const std::string held = root + "/state_ABC_slot02.pst";
    switch (c.kind) {
    case UnreadLegacyCase::MayNotBeRead:
        write_legacy(held, 0x9999u);
        ASSERT_EQ(chmod(held.c_str(), 0), 0);
        break;
    case UnreadLegacyCase::DanglingLink:
        ASSERT_EQ(symlink("/media/not-mounted/state_ABC_slot02.pst", held.c_str()), 0);
        break;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // entry has to be recognised by its type for the start not to hang.
    case UnreadLegacyCase::Fifo: ASSERT_EQ(mkfifo(held.c_str(), 0600), 0); break;
    case UnreadLegacyCase::Folder: ASSERT_EQ(mkdir(held.c_str(), 0755), 0); break;
    }
    struct stat before {};
    // lstat looks at the entry itself. stat would follow the dangling link and fail.
    ASSERT_EQ(lstat(held.c_str(), &before), 0);

    // The start as a player: root's powers would read any file.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The child writes into the pipe and gives up powers that the parent still needs. 90 stands
    // for not being able to give them up, which keeps that case apart from a failed migration.
    const int rc = kvtest::run_in_child(out[1], [&] {
        if (!kvtest::bind_by_permission_bits())
            return 90;
        savestate_configure(root.c_str(), checksum(), kEntryPc, "openbios", 0x1234u);
        return 0;
    });
    // The parent has to close its own write end first. While it is open the pipe never reports its
    // end, and the read below would wait forever.
    close(out[1]);
    const std::string said = kvtest::read_to_end(out[0]);
    close(out[0]);
    ASSERT_EQ(rc, 0) << said;
    EXPECT_NE(said.find("kestrovan: savestate BIOS isolate \xE2\x80\x94 legacy " + held + " left in place: " + c.why +
                        "; it is tried again at the next start\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(kvtest::list_dir(root + "/scph1001"), std::vector<std::string>{"state_ABC_slot01.pst"});
    struct stat after {};
    ASSERT_EQ(lstat(held.c_str(), &after), 0) << "left where it was";
    // The same inode and mode mean that the entry is the original one, neither copied, replaced
    // nor given new permissions.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(exists(root + "/.pst_bios_isolated")) << said;

    // Readable at the next start: it moves, and the migration is done.
    if (c.kind == UnreadLegacyCase::MayNotBeRead)
        ASSERT_EQ(chmod(held.c_str(), 0644), 0);
    else if (c.kind == UnreadLegacyCase::Folder)
        ASSERT_EQ(rmdir(held.c_str()), 0);
    else
        ASSERT_EQ(unlink(held.c_str()), 0);
    // The unreadable file only needed its permissions back. The link, the FIFO and the folder were
    // removed above and give way to a real state of the same name.
    if (c.kind != UnreadLegacyCase::MayNotBeRead)
        write_legacy(held, 0x9999u);
    kvtest::CapturedStdout captured_out;
    savestate_configure(root.c_str(), checksum(), kEntryPc, "openbios", 0x1234u);
    EXPECT_EQ(kvtest::list_dir(root + "/scph1001"),
              (std::vector<std::string>{"state_ABC_slot01.pst", "state_ABC_slot02.pst"}));
    // The counts cover this start alone: slot02 moved now, while slot01 had already moved in the
    // first start, which wrote no marker.
    EXPECT_EQ(file(root + "/.pst_bios_isolated"), "kestrovan-pst-bios-isolated-v1\nmoved=1\nskipped=0\n")
        << captured_out.text();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnreadLegacyState,
    ::testing::Values(
        UnreadLegacyCase{"a file the player may not read", UnreadLegacyCase::MayNotBeRead,
                         "it cannot be opened (permission denied)"},
        UnreadLegacyCase{"a link leading nowhere", UnreadLegacyCase::DanglingLink,
                         "it is a link to /media/not-mounted/state_ABC_slot02.pst, which is not there"},
        UnreadLegacyCase{"a FIFO", UnreadLegacyCase::Fifo, "it is not a regular file (a pipe, socket or device)"},
        UnreadLegacyCase{"a folder", UnreadLegacyCase::Folder, "it is a folder, not a file"}),
    kvtest::CaseName());

} // namespace
