// The Vulkan renderer against the software rasterizer: every case of the
// shared corpus runs once on each, at internal scale 1, and the VRAM the
// CPU sees afterwards must agree: exactly, unless the case states a
// budget (none does). A failure writes both pictures as PNG files next to
// the test log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "gl_test_util.h"
#include "platform/process.h"
#include "renderers/vk_shaders.h"
#include "test_files.h"
#include "vk_test_util.h"
#include "gp0_corpus.h"
#include "oracle_compare.h"

using namespace kvtest;

namespace {

class VkDrawOracle : public VkTest, public testing::WithParamInterface<Gp0Case> {};

// A fragment program (file `name` of the Vulkan programs) with `edits`
// made, each found once, compiled now from its source as the build
// compiles it; empty with *why set when it cannot be.
std::vector<uint32_t> compile_letting_through(const char* name, std::initializer_list<ShaderEdit> edits,
                                              std::string* why)
{
    const std::string dir = std::string(KV_TEST_DATA_DIR) + "/../../renderers/shaders/vk";
    std::string text = read_file(dir + "/" + name);
    for (const ShaderEdit& e : edits) {
        const size_t at = text.find(e.from);
        if (at == std::string::npos || text.find(e.from, at + 1) != std::string::npos) {
            *why = std::string("the test to let through is not in ") + name + " once";
            return {};
        }
        text.replace(at, std::strlen(e.from), e.to);
    }
    char tool[4096];
    if (platform_find_on_path("glslangValidator", tool, sizeof tool) != 0) {
        *why = "glslangValidator is not installed";
        return {};
    }
    const std::string tmp = make_temp_dir("vk_cover");
    const std::string src = tmp + "/" + name, spv = tmp + "/out.spv", inc = "-I" + dir;
    std::ofstream(src) << text;
    const char* argv[] = {tool, "-V", "--target-env", "vulkan1.1", inc.c_str(), "-o", spv.c_str(), src.c_str(),
                          nullptr};
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int64_t pid = 0;
    int32_t code = 1;
    if (platform_process_start(argv, quiet, &pid) != 0 || platform_process_wait(pid, &code) != 0 || code != 0)
        *why = std::string("glslangValidator could not compile ") + name;
    close(quiet);
    const std::string bytes = why->empty() ? read_file(spv) : std::string();
    remove_tree(tmp);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    if (why->empty() && words.empty())
        *why = std::string("no SPIR-V for ") + name;
    return words;
}

// The two span fragment programs handed to the device in place of the
// built ones, and how many were.
std::vector<uint32_t> s_geo_frag, s_geo_tex_frag;
int s_replaced = 0;
PFN_vkCreateShaderModule s_create_module = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL create_module_letting_through(VkDevice dev, const VkShaderModuleCreateInfo* ci,
                                                             const VkAllocationCallbacks* alloc, VkShaderModule* out)
{
    VkShaderModuleCreateInfo c = *ci;
    const std::vector<uint32_t>* with = ci->pCode == spv_geo_frag ? &s_geo_frag
                                        : ci->pCode == spv_geo_tex_frag ? &s_geo_tex_frag
                                                                         : nullptr;
    if (with) {
        c.pCode = with->data();
        c.codeSize = with->size() * 4;
        s_replaced++;
    }
    return s_create_module(dev, &c, alloc, out);
}

PFN_vkVoidFunction letting_through(const char* name, PFN_vkVoidFunction real)
{
    if (std::strcmp(name, "vkCreateShaderModule") != 0)
        return real;
    s_create_module = (PFN_vkCreateShaderModule)real;
    return (PFN_vkVoidFunction)create_module_letting_through;
}

// The pixels the GPU rasterizes for the case's triangles and lines, found
// by letting every one of them through: what lies beyond what the case
// draws is fragment work thrown away.
class VkCoverTest : public VkTest, public testing::WithParamInterface<Gp0Case> {
protected:
    void expect_cover_hugs()
    {
        const Gp0Case& c = GetParam();
        std::vector<uint16_t> before, sw;
        oracle_software(c, &before, &sw);
        std::string why;
        s_geo_frag = compile_letting_through("geo.frag", {kSpanLetThrough, kLineLetThrough}, &why);
        ASSERT_EQ(why, "");
        s_geo_tex_frag = compile_letting_through("geo_tex.frag", {kSpanLetThrough}, &why);
        ASSERT_EQ(why, "");
        s_replaced = 0;
        vk_renderer_test_set_proc_filter(letting_through);
        ASSERT_NO_FATAL_FAILURE(start(1));
        ASSERT_EQ(s_replaced, 2) << "the span programs were not built from the given SPIR-V";
        gp0_corpus_play(c);
        vk_renderer_sync_cpu();
        oracle_expect_cover_hugs(c, before, sw, oracle_vram());
    }
};

class VkOffEdgeCover : public VkCoverTest {};
class VkLineCover : public VkCoverTest {};

} // namespace

TEST_P(VkDrawOracle, VramMatchesSoftware)
{
    const Gp0Case& c = GetParam();
    std::vector<uint16_t> before, sw;
    oracle_software(c, &before, &sw);

    ASSERT_NO_FATAL_FAILURE(start(1));
    gp0_corpus_play(c);
    vk_renderer_sync_cpu();
    const std::vector<uint16_t> vk = oracle_vram();

    const OracleResult r = oracle_compare(c, before, sw, vk);
    EXPECT_GT(r.drawn, 0u) << c.name << " draws nothing";
    std::string kept;
    if (r.share > r.budget.share)
        kept = "; pictures kept as " + oracle_keep_png("VkDrawOracle." + c.name + ".software.png", sw) + " and " +
               oracle_keep_png("VkDrawOracle." + c.name + ".vulkan.png", vk);
    EXPECT_LE(r.share, r.budget.share) << c.name << " (" << gp0_class_name(c.cls) << "): " << r.bad << " of " << r.drawn
                                    << " drawn pixels differ (worst by " << r.worst_channel << " units); first at (" << r.first_bad % 1024 << ", "
                                    << r.first_bad / 1024 << ") software " << std::hex << sw[r.first_bad] << " vulkan "
                                    << vk[r.first_bad] << kept;
}

INSTANTIATE_TEST_SUITE_P(Corpus, VkDrawOracle, testing::ValuesIn(gp0_corpus()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });

TEST_P(VkOffEdgeCover, ShadesLittleBeyondWhatItDraws) { expect_cover_hugs(); }
TEST_P(VkLineCover, ShadesLittleBeyondWhatItDraws) { expect_cover_hugs(); }

INSTANTIATE_TEST_SUITE_P(Corpus, VkOffEdgeCover, testing::ValuesIn(oracle_off_edge_cases()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Corpus, VkLineCover, testing::ValuesIn(oracle_line_cases_on_vram()),
                         [](const testing::TestParamInfo<Gp0Case>& i) { return i.param.name; });
