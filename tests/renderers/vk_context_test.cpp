// The Vulkan context: start-up lines and each failure's reason through the
// loader seam, device, format, present-mode and extent choice, the
// swapchain, the table's setters, the staging cache, the work command
// buffer, and shutdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "captured_output.h"
#include "gl_test_util.h"
#include "platform/sanitizer.h"
#include "renderers/gpu_vk_renderer.h"
#include "vk_test_util.h"

using namespace kvtest;
using namespace vkr;

namespace {

// Brings the renderer up on a test window, or calls its internal functions directly, and then
// reads its state, its counters and its printed lines. Where a test needs another Vulkan
// behaviour, a filter swaps entry points as they are looked up, so it has to be installed before
// the context starts; the device-choice tests instead overwrite the loaded pointers and put them
// back. Vulkan callbacks get no argument of the test's own, so the replacements find their
// settings in file-scope variables that the test fills first.
class VkContext : public VkTest {};

// ---- Loader seam: replacements for single entry points -------------------

PFN_vkVoidFunction g_real = nullptr;
const char* g_target = nullptr;
PFN_vkVoidFunction g_replacement = nullptr;

// Gets a looked-up name with its real pointer and returns the pointer the renderer will use.
// g_target must be set before the filter is installed, because strcmp reads it on each lookup. A
// null g_replacement makes the entry point look missing.
PFN_vkVoidFunction replace_one(const char* name, PFN_vkVoidFunction real)
{
    if (std::strcmp(name, g_target) != 0)
        return real;
    g_real = real;
    return g_replacement;
}

// Succeeds with a count of zero, so the start meets an empty list and not a failed call.
VKAPI_ATTR VkResult VKAPI_CALL no_devices(VkInstance, uint32_t* count, VkPhysicalDevice*)
{
    *count = 0;
    return VK_SUCCESS;
}

// The query itself succeeds and says no for whichever family is asked about, so the search ends
// without a candidate.
VKAPI_ATTR VkResult VKAPI_CALL cannot_present(VkPhysicalDevice, uint32_t, VkSurfaceKHR, VkBool32* supported)
{
    *supported = VK_FALSE;
    return VK_SUCCESS;
}

// Returns an error and leaves the output handle unwritten, as do the three refusals below, so the
// start has only the result code to go by.
VKAPI_ATTR VkResult VKAPI_CALL device_refused(VkPhysicalDevice, const VkDeviceCreateInfo*,
                                              const VkAllocationCallbacks*, VkDevice*)
{
    return VK_ERROR_FEATURE_NOT_PRESENT;
}

VKAPI_ATTR VkResult VKAPI_CALL swapchain_refused(VkDevice, const VkSwapchainCreateInfoKHR*,
                                                 const VkAllocationCallbacks*, VkSwapchainKHR*)
{
    return VK_ERROR_INITIALIZATION_FAILED;
}

VKAPI_ATTR VkResult VKAPI_CALL module_refused(VkDevice, const VkShaderModuleCreateInfo*,
                                              const VkAllocationCallbacks*, VkShaderModule*)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL compute_refused(VkDevice, VkPipelineCache, uint32_t,
                                               const VkComputePipelineCreateInfo*, const VkAllocationCallbacks*,
                                               VkPipeline*)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

struct FailCase {
    const char* name;
    const char* entry;
    PFN_vkVoidFunction replacement; // null: the entry point is missing
    // The text after the "kestrovan: vulkan: " prefix, up to but not including the newline. The
    // test adds both.
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class VkStartFailure : public VkTest, public testing::WithParamInterface<FailCase> {};

// ---- Fake physical devices for the device choice -------------------------

struct FakeDevice {
    VkPhysicalDeviceType type;
    // Per queue family: bit 0 graphics, bit 1 can present.
    std::vector<int> families;
};

// The devices the fakes below report. A handle is only a position in this list, so the list must
// stay as it is while handles are in use.
std::vector<FakeDevice> g_fake;

// Handles are the index plus one, so that the first device is not VK_NULL_HANDLE: handle 1 is
// index 0, handle 2 is index 1.
size_t fake_index(VkPhysicalDevice d) { return (size_t)(uintptr_t)d - 1; }

// Follows Vulkan's two-call pattern: a null array asks for the count, a second call fills the
// array.
VKAPI_ATTR VkResult VKAPI_CALL fake_enumerate(VkInstance, uint32_t* count, VkPhysicalDevice* out)
{
    if (!out) {
        *count = (uint32_t)g_fake.size();
        return VK_SUCCESS;
    }
    const uint32_t n = *count < g_fake.size() ? *count : (uint32_t)g_fake.size();
    for (uint32_t i = 0; i < n; i++)
        out[i] = (VkPhysicalDevice)(uintptr_t)(i + 1);
    *count = n;
    // A short array is filled and reported as incomplete: with two devices and room for one, one
    // handle is written and the result is VK_INCOMPLETE.
    return n < g_fake.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice d, VkPhysicalDeviceProperties* p)
{
    std::memset(p, 0, sizeof *p);
    p->deviceType = g_fake[fake_index(d)].type;
    // The index goes into the name, so the printed "device = fake 1" tells which device was
    // picked.
    std::snprintf(p->deviceName, sizeof p->deviceName, "fake %zu", fake_index(d));
}

VKAPI_ATTR void VKAPI_CALL fake_families(VkPhysicalDevice d, uint32_t* count, VkQueueFamilyProperties* out)
{
    const std::vector<int>& f = g_fake[fake_index(d)].families;
    if (!out) {
        *count = (uint32_t)f.size();
        return;
    }
    // Writes no more than the caller has room for. A caller with sixteen slots never sees the
    // seventeenth family.
    const uint32_t n = *count < f.size() ? *count : (uint32_t)f.size();
    for (uint32_t i = 0; i < n; i++) {
        std::memset(&out[i], 0, sizeof out[i]);
        out[i].queueCount = 1;
        // A family without bit 0 still gets a non-zero flag, so it is a real queue family that
        // merely cannot draw.
        out[i].queueFlags = (f[i] & 1) ? VK_QUEUE_GRAPHICS_BIT : VK_QUEUE_TRANSFER_BIT;
    }
    *count = n;
}

// Looks at bit 1 only, apart from the drawing bit: 1 draws but cannot present, 2 presents but
// cannot draw, 3 does both. The checked at() throws on a family index past the list.
VKAPI_ATTR VkResult VKAPI_CALL fake_support(VkPhysicalDevice d, uint32_t family, VkSurfaceKHR, VkBool32* supported)
{
    *supported = (g_fake[fake_index(d)].families.at(family) & 2) ? VK_TRUE : VK_FALSE;
    return VK_SUCCESS;
}

// Reports no memory types and no heaps for whichever device is asked about, so memory cannot tip
// the choice between them.
VKAPI_ATTR void VKAPI_CALL fake_memory(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* p)
{
    std::memset(p, 0, sizeof *p);
}

struct PickCase {
    const char* name;
    std::vector<FakeDevice> devices;
    // Index into devices. When it is -1, family is not compared.
    int chosen; // -1: none
    uint32_t family;
    const char* line;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class VkPickDevice : public testing::TestWithParam<PickCase> {};

// ---- Surfaces that report odd capabilities -------------------------------

int g_caps_mode = 0; // 0 as reported, 1 minimised (0 x 0)

// Calls the driver first and changes the extent afterwards, so the other capabilities stay real.
// The mode is read at each call, which lets a test restore the window without starting again.
// Needs replace_one to have stored g_real.
VKAPI_ATTR VkResult VKAPI_CALL caps_filtered(VkPhysicalDevice d, VkSurfaceKHR s, VkSurfaceCapabilitiesKHR* caps)
{
    // The stored pointer has a generic type and must be cast back to its true signature before the
    // call.
    const VkResult r = ((PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR)g_real)(d, s, caps);
    if (g_caps_mode == 1)
        caps->currentExtent = VkExtent2D{0, 0};
    return r;
}

// ---- Object counts for shutdown ------------------------------------------

struct Tally {
    // The real functions, stored by tally_filter as the renderer looks them up. The wrappers call
    // through them, so they must not be cleared after the start.
    PFN_vkCreateImage create_image;
    PFN_vkDestroyImage destroy_image;
    PFN_vkCreateBuffer create_buffer;
    PFN_vkDestroyBuffer destroy_buffer;
    PFN_vkAllocateMemory allocate;
    PFN_vkFreeMemory free;
    PFN_vkCreateGraphicsPipelines create_pipelines;
    PFN_vkCreateComputePipelines create_compute;
    PFN_vkDestroyPipeline destroy_pipeline;
    // Objects alive now: raised by a successful creation, lowered by a destruction. Zero at the
    // end means that the two balance.
    int images, buffers, memories, pipelines;
} g_tally;

VKAPI_ATTR VkResult VKAPI_CALL t_create_image(VkDevice d, const VkImageCreateInfo* ci, const VkAllocationCallbacks* a,
                                              VkImage* out)
{
    const VkResult r = g_tally.create_image(d, ci, a, out);
    // The comparison adds 1 or 0, so a failed creation, which leaves nothing to destroy, is not
    // counted.
    g_tally.images += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL t_destroy_image(VkDevice d, VkImage i, const VkAllocationCallbacks* a)
{
    // Vulkan allows destroying a null handle. Counting that would push the tally down and could
    // hide an object left alive.
    g_tally.images -= i != VK_NULL_HANDLE;
    g_tally.destroy_image(d, i, a);
}
VKAPI_ATTR VkResult VKAPI_CALL t_create_buffer(VkDevice d, const VkBufferCreateInfo* ci,
                                               const VkAllocationCallbacks* a, VkBuffer* out)
{
    const VkResult r = g_tally.create_buffer(d, ci, a, out);
    g_tally.buffers += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL t_destroy_buffer(VkDevice d, VkBuffer b, const VkAllocationCallbacks* a)
{
    g_tally.buffers -= b != VK_NULL_HANDLE;
    g_tally.destroy_buffer(d, b, a);
}
VKAPI_ATTR VkResult VKAPI_CALL t_allocate(VkDevice d, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks* a,
                                          VkDeviceMemory* out)
{
    const VkResult r = g_tally.allocate(d, ai, a, out);
    g_tally.memories += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL t_free(VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a)
{
    g_tally.memories -= m != VK_NULL_HANDLE;
    g_tally.free(d, m, a);
}
VKAPI_ATTR VkResult VKAPI_CALL t_create_pipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                  const VkGraphicsPipelineCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkPipeline* out)
{
    const VkResult r = g_tally.create_pipelines(d, c, n, ci, a, out);
    // One call can make several pipelines while each destruction takes one: a call with n = 3 adds
    // 3 and needs three destructions to get back to zero.
    g_tally.pipelines += r == VK_SUCCESS ? (int)n : 0;
    return r;
}
// Adds to the same count as graphics pipelines, because vkDestroyPipeline serves both kinds and
// its wrapper cannot tell them apart.
VKAPI_ATTR VkResult VKAPI_CALL t_create_compute(VkDevice d, VkPipelineCache c, uint32_t n,
                                                const VkComputePipelineCreateInfo* ci,
                                                const VkAllocationCallbacks* a, VkPipeline* out)
{
    const VkResult r = g_tally.create_compute(d, c, n, ci, a, out);
    g_tally.pipelines += r == VK_SUCCESS ? (int)n : 0;
    return r;
}
VKAPI_ATTR void VKAPI_CALL t_destroy_pipeline(VkDevice d, VkPipeline p, const VkAllocationCallbacks* a)
{
    g_tally.pipelines -= p != VK_NULL_HANDLE;
    g_tally.destroy_pipeline(d, p, a);
}

// Stores the real pointer and hands out the counting wrapper for the names listed; other names
// pass through unchanged.
PFN_vkVoidFunction tally_filter(const char* name, PFN_vkVoidFunction real)
{
// Builds both the string to compare and the PFN_ type from the one function name, so the name and
// the cast cannot drift apart.
#define KV_TALLY(fn, field, wrapper)                                                                                  \
    if (std::strcmp(name, #fn) == 0) {                                                                                \
        g_tally.field = (PFN_##fn)real;                                                                               \
        return (PFN_vkVoidFunction)wrapper;                                                                           \
    }
    KV_TALLY(vkCreateImage, create_image, t_create_image)
    KV_TALLY(vkDestroyImage, destroy_image, t_destroy_image)
    KV_TALLY(vkCreateBuffer, create_buffer, t_create_buffer)
    KV_TALLY(vkDestroyBuffer, destroy_buffer, t_destroy_buffer)
    KV_TALLY(vkAllocateMemory, allocate, t_allocate)
    KV_TALLY(vkFreeMemory, free, t_free)
    KV_TALLY(vkCreateGraphicsPipelines, create_pipelines, t_create_pipelines)
    KV_TALLY(vkCreateComputePipelines, create_compute, t_create_compute)
    KV_TALLY(vkDestroyPipeline, destroy_pipeline, t_destroy_pipeline)
#undef KV_TALLY
    return real;
}

// Resident memory of this process in KiB.
long resident_kib()
{
    // The second number in statm is the resident size in pages. If the file cannot be read, both
    // numbers stay zero and so does the result.
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    // Pages to KiB: with 4096-byte pages the factor is 4, so 500 pages give 2000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

TEST_F(VkContext, StartsOnTheTestWindowAndUploadsTheCpuVramOnce)
{
    select_backend(GR_BACKEND_VULKAN);
    gpu_init();
    // Written before the context exists: only the CPU VRAM has it.
    for (int i = 0; i < 64; i++)
        gr_vram_write(100 + i, 200, (uint16_t)(0x8000u | (uint32_t)i * 0x421u));
    ASSERT_NO_FATAL_FAILURE(open_window());
    kvtest::CapturedStdout captured_out;
    const int32_t ok = vk_renderer_init_context(window_);
    const std::string out = captured_out.text();
    ASSERT_EQ(ok, 1) << out;
    EXPECT_NE(out.find("kestrovan: vulkan: device = llvmpipe"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrovan: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(s_ctx_ok, 1);
    EXPECT_EQ(s_ready, 1);
    // Nothing may still wait for upload: the pixels written earlier went to the GPU during the
    // start.
    EXPECT_EQ(s_up.n, 0);
    // Cleared behind the backend's back, the CPU VRAM gets the pixels back
    // from the GPU copy.
    std::memset(gpu_get_vram(), 0, 1024 * 512 * 2);
    // Taken just before the read, so that the difference counts the read-back of this one pixel
    // and nothing from the start.
    const uint64_t readbacks = vk_counters().readbacks;
    // The product 63 * 0x421 is 0x1041F; with bit 15 set and cut to 16 bits, the pixel is 0x841F.
    // The factor is odd, so the 64 pixels all differ and a shifted copy would show.
    EXPECT_EQ(gr_vram_read(163, 200), (uint16_t)(0x8000u | 63u * 0x421u));
    EXPECT_EQ(vk_counters().readbacks, readbacks + 1);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(vram_at(100 + i, 200), (uint16_t)(0x8000u | (uint32_t)i * 0x421u)) << i;
}

TEST_F(VkContext, TableHasEveryOperationButTheFullWideDump)
{
    EXPECT_EQ(vk_backend_get(), &VK_BACKEND);
    EXPECT_STREQ(VK_BACKEND.name, "vulkan");
    // Views the table as an array of pointers with the name in slot 0. This holds only while the
    // members are pointer-sized and unpadded. Slots 1 to 37 must be filled, so wide_dump_full has
    // to lie outside that range, and the bound must follow when the table changes.
    const void* const* slots = reinterpret_cast<const void* const*>(&VK_BACKEND);
    for (int i = 1; i < 38; i++)
        EXPECT_NE(slots[i], nullptr) << i;
    EXPECT_EQ(VK_BACKEND.wide_dump_full, nullptr);
}

// Shows that the layer is active and does report a leak. Without this, tests that rely on its
// silence would also pass with no layer loaded.
TEST_F(VkContext, ValidationLayerReportsAnObjectLeftAlive)
{
    ASSERT_NO_FATAL_FAILURE(start());
    VkBufferCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    ci.size = 256;
    ci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer leaked = VK_NULL_HANDLE;
    ASSERT_EQ(p_vkCreateBuffer(s_dev, &ci, nullptr, &leaked), VK_SUCCESS);
    kvtest::CapturedStdout captured_out;
    vk_renderer_shutdown();
    (void)captured_out.text();
    // Read after the shutdown, because this leak is reported when the device is destroyed.
    const std::string reports = validation_reports();
    EXPECT_NE(reports.find("VUID-vkDestroyDevice-device-00378"), std::string::npos) << reports;
}

TEST_P(VkStartFailure, PrintsItsReasonAndReturnsZero)
{
    const FailCase& c = GetParam();
    g_target = c.entry;
    g_replacement = c.replacement;
    // Installed after the target and replacement are set and before the start, since the entry
    // points are looked up during the start.
    vk_renderer_test_set_proc_filter(replace_one);
    std::string out;
    EXPECT_EQ(start_capturing(&out), 0);
    EXPECT_NE(out.find(std::string("kestrovan: vulkan: ") + c.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("pipelines ready"), std::string::npos) << out;
    EXPECT_EQ(s_ctx_ok, 0);
    EXPECT_EQ(s_ready, 0);
    // Whatever the failed start made goes with the shutdown (the
    // validation layer checks that nothing is left).
}

// The cases with a null replacement fail at the lookup, the others at the call. The missing names
// cover the three levels of lookup: before an instance exists, from the instance, and from the
// device.
INSTANTIATE_TEST_SUITE_P(
    Seam, VkStartFailure,
    testing::Values(
        FailCase{"NoInstanceProcAddr", "vkGetInstanceProcAddr", nullptr, "no vkGetInstanceProcAddr from SDL"},
        FailCase{"MissingGlobal", "vkCreateInstance", nullptr, "missing vkCreateInstance"},
        FailCase{"MissingInstanceLevel", "vkGetDeviceProcAddr", nullptr, "missing vkGetDeviceProcAddr"},
        FailCase{"MissingDeviceLevel", "vkCmdClearAttachments", nullptr, "missing vkCmdClearAttachments"},
        FailCase{"NoDevice", "vkEnumeratePhysicalDevices", (PFN_vkVoidFunction)no_devices,
                 "no Vulkan physical devices"},
        FailCase{"NoQueueFamily", "vkGetPhysicalDeviceSurfaceSupportKHR", (PFN_vkVoidFunction)cannot_present,
                 "no graphics+present queue family"},
        FailCase{"DeviceRefused", "vkCreateDevice", (PFN_vkVoidFunction)device_refused, "vkCreateDevice failed"},
        FailCase{"SwapchainRefused", "vkCreateSwapchainKHR", (PFN_vkVoidFunction)swapchain_refused,
                 "vkCreateSwapchainKHR failed"},
        FailCase{"ShaderModuleRefused", "vkCreateShaderModule", (PFN_vkVoidFunction)module_refused,
                 "shader module failed"},
        FailCase{"PackPipelineRefused", "vkCreateComputePipelines", (PFN_vkVoidFunction)compute_refused,
                 "pack pipeline failed"}),
    [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_P(VkPickDevice, ChoosesByScoreThenEnumerationOrder)
{
    const PickCase& c = GetParam();
    g_fake = c.devices;
    // The test needs no instance or window: it saves the five loaded pointers the fakes stand in
    // for, and puts them back at the end.
    const PFN_vkEnumeratePhysicalDevices e = p_vkEnumeratePhysicalDevices;
    const PFN_vkGetPhysicalDeviceProperties p = p_vkGetPhysicalDeviceProperties;
    const PFN_vkGetPhysicalDeviceQueueFamilyProperties q = p_vkGetPhysicalDeviceQueueFamilyProperties;
    const PFN_vkGetPhysicalDeviceSurfaceSupportKHR s = p_vkGetPhysicalDeviceSurfaceSupportKHR;
    const PFN_vkGetPhysicalDeviceMemoryProperties m = p_vkGetPhysicalDeviceMemoryProperties;
    p_vkEnumeratePhysicalDevices = fake_enumerate;
    p_vkGetPhysicalDeviceProperties = fake_properties;
    p_vkGetPhysicalDeviceQueueFamilyProperties = fake_families;
    p_vkGetPhysicalDeviceSurfaceSupportKHR = fake_support;
    p_vkGetPhysicalDeviceMemoryProperties = fake_memory;
    // Cleared so that a device left from an earlier start cannot pass for the choice.
    s_phys = VK_NULL_HANDLE;
    kvtest::CapturedStdout captured_out;
    const int32_t ok = pick_device();
    const std::string out = captured_out.text();
    // The checks from here on are EXPECT and not ASSERT: an early return would leave the fakes
    // installed for later tests.
    EXPECT_EQ(out, std::string("kestrovan: vulkan: ") + c.line + "\n");
    EXPECT_EQ(ok, c.chosen >= 0 ? 1 : 0);
    if (c.chosen >= 0) {
        EXPECT_EQ(fake_index(s_phys), (size_t)c.chosen);
        EXPECT_EQ(s_qfam, c.family);
    }
    // A fake handle is a small integer and no real device, so it must not reach the driver in a
    // later test.
    s_phys = VK_NULL_HANDLE;
    p_vkEnumeratePhysicalDevices = e;
    p_vkGetPhysicalDeviceProperties = p;
    p_vkGetPhysicalDeviceQueueFamilyProperties = q;
    p_vkGetPhysicalDeviceSurfaceSupportKHR = s;
    p_vkGetPhysicalDeviceMemoryProperties = m;
}

namespace {

const VkPhysicalDeviceType kInt = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
const VkPhysicalDeviceType kDis = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
const VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// Families that can draw but not present, except the last, which does both. For n = 17 the usable
// one has index 16. n must be at least 1, as back() needs an element.
std::vector<int> only_last_of(int n)
{
    std::vector<int> f((size_t)n, 1);
    f.back() = 3;
    return f;
}

} // namespace

// An integrated device and a CPU score the same, so the first is kept; a discrete one beats them
// from any place. In {1, 2, 3, 3} the first family cannot present and the second cannot draw, so
// family 2 is taken. With seventeen families the discrete device's usable one is past the sixteen
// looked at, and the integrated device wins. Drawing and presenting split over two families does
// not count.
INSTANTIATE_TEST_SUITE_P(
    FakeList, VkPickDevice,
    testing::Values(
        PickCase{"FirstOfEqualScore", {{kInt, {3}}, {kCpu, {3}}}, 0, 0, "device = fake 0"},
        PickCase{"LaterDiscreteWins", {{kInt, {3}}, {kDis, {1, 3}}}, 1, 1, "device = fake 1"},
        PickCase{"FirstOfTwoDiscrete", {{kDis, {2, 3}}, {kDis, {3}}}, 0, 1, "device = fake 0"},
        PickCase{"FirstFamilyThatDrawsAndPresents", {{kCpu, {1, 2, 3, 3}}}, 0, 2, "device = fake 0"},
        PickCase{"OnlySixteenFamiliesAreLookedAt", {{kDis, only_last_of(17)}, {kInt, {3}}}, 1, 0,
                 "device = fake 1"},
        PickCase{"NoCandidate", {{kDis, {1, 2}}, {kInt, {2}}}, -1, 0, "no graphics+present queue family"},
        PickCase{"NoDevices", {}, -1, 0, "no Vulkan physical devices"}),
    [](const testing::TestParamInfo<PickCase>& i) { return std::string(i.param.name); });

TEST(VkChoice, SurfaceFormatPrefersBgraUnormSrgbElseTheFirst)
{
    const VkSurfaceFormatKHR a{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR b{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR c{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // The wanted format stands last and behind the SRGB one of the same byte order, so neither
    // position nor channel order alone can select it. The second list lacks it, and its first
    // entry is taken.
    const VkSurfaceFormatKHR with[3] = {a, b, c}, without[2] = {b, a};
    EXPECT_EQ(choose_surface_format(with, 3).format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(choose_surface_format(without, 2).format, VK_FORMAT_B8G8R8A8_SRGB);
}

TEST(VkChoice, PresentModeMailboxForSyncImmediateWithoutElseFifo)
{
    const VkPresentModeKHR all[3] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                     VK_PRESENT_MODE_MAILBOX_KHR};
    const VkPresentModeKHR fifo_only[1] = {VK_PRESENT_MODE_FIFO_KHR};
    // With sync off and no immediate mode the result is FIFO, although mailbox is on offer.
    const VkPresentModeKHR no_immediate[2] = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    EXPECT_EQ(choose_present_mode(all, 3, 1), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(choose_present_mode(all, 3, 0), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(choose_present_mode(fifo_only, 1, 1), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(choose_present_mode(no_immediate, 2, 0), VK_PRESENT_MODE_FIFO_KHR);
}

TEST(VkChoice, ExtentIsTheSurfacesWithinItsLimitsAndNoneWhenMinimised)
{
    struct Case {
        VkExtent2D current, min, max;
        int window_w, window_h;
        VkExtent2D want;
    };
    // Vulkan's marker for a surface that leaves its size to the swapchain. The window's size is
    // then used, within the limits.
    const uint32_t any = 0xFFFFFFFFu;
    // Clamping works on each axis alone: a window of 800 x 20 within 64 to 512 gives 512 x 64, and
    // a surface of 5000 x 100 gives 4096 x 100. A zero surface, window or maximum gives 0 x 0,
    // which means that no swapchain can be made.
    const Case cases[] = {
        {{640, 480}, {1, 1}, {4096, 4096}, 10, 10, {640, 480}},
        {{any, any}, {1, 1}, {4096, 4096}, 800, 600, {800, 600}},
        {{any, any}, {64, 64}, {512, 512}, 800, 20, {512, 64}},
        {{5000, 100}, {1, 1}, {4096, 4096}, 0, 0, {4096, 100}},
        {{0, 0}, {0, 0}, {0, 0}, 800, 600, {0, 0}},
        {{any, any}, {1, 1}, {4096, 4096}, 0, 0, {0, 0}},
        {{640, 480}, {1, 1}, {0, 0}, 640, 480, {0, 0}},
    };
    for (const Case& c : cases) {
        VkSurfaceCapabilitiesKHR caps{};
        caps.currentExtent = c.current;
        caps.minImageExtent = c.min;
        caps.maxImageExtent = c.max;
        const VkExtent2D e = choose_extent(caps, c.window_w, c.window_h);
        EXPECT_EQ(e.width, c.want.width) << c.current.width << "x" << c.current.height;
        EXPECT_EQ(e.height, c.want.height) << c.current.width << "x" << c.current.height;
    }
}

TEST_F(VkContext, SwapchainTakesEveryImageTheDriverMade)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NE(s_swapchain, VK_NULL_HANDLE);
    uint32_t n = 0;
    ASSERT_EQ(p_vkGetSwapchainImagesKHR(s_dev, s_swapchain, &n, nullptr), VK_SUCCESS);
    EXPECT_EQ(s_sc_count, n);
    VkSurfaceCapabilitiesKHR caps{};
    p_vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s_phys, s_surface, &caps);
    // One image above the driver's minimum, so that acquiring the next need not wait for the
    // display to let one go.
    EXPECT_GE(s_sc_count, caps.minImageCount + 1);
    for (uint32_t i = 0; i < s_sc_count; i++)
        EXPECT_NE(s_sc_images[i], VK_NULL_HANDLE) << i;
    EXPECT_EQ(s_sc_extent.width, 320u);
    EXPECT_EQ(s_sc_extent.height, 240u);
}

TEST_F(VkContext, MinimisedWindowStartsWithoutASwapchainUntilItHasAnArea)
{
    g_target = "vkGetPhysicalDeviceSurfaceCapabilitiesKHR";
    g_replacement = (PFN_vkVoidFunction)caps_filtered;
    g_caps_mode = 1;
    vk_renderer_test_set_proc_filter(replace_one);
    std::string out;
    // A window without an area is not a failure: the start succeeds and only the swapchain is left
    // out.
    ASSERT_EQ(start_capturing(&out), 1) << out;
    EXPECT_EQ(s_swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(s_sc_count, 0u);
    // The replacement stays installed but now passes the real extent through, as if the window had
    // been restored.
    g_caps_mode = 0;
    ASSERT_EQ(create_swapchain(), 1);
    EXPECT_NE(s_swapchain, VK_NULL_HANDLE);
    EXPECT_GT(s_sc_count, 0u);
}

TEST_F(VkContext, SettersStoreWhatTheTableIsGiven)
{
    vkb_set_scale(2);
    // Neither 0 nor 5 is taken or clamped; the scale stays at the last accepted value, 2.
    vkb_set_scale(0);
    vkb_set_scale(5);
    EXPECT_EQ(vkb_scale(), 2);
    vkb_set_scale(1);
    vkb_set_texture_filter(7);
    EXPECT_EQ(vkb_texture_filter(), 1);
    vkb_set_texture_filter(0);
    // A non-zero enable is stored as 1, and mode 6 is stored as 2, its low two bits.
    vkb_set_semi_transparency(5, 6);
    EXPECT_EQ(s_semi_en, 1);
    EXPECT_EQ(s_semi_mode, 2);
    vkb_set_mask_bits(2, 0);
    EXPECT_EQ(s_mask_set, 1);
    EXPECT_EQ(s_mask_check, 0);
    // Four fields of five bits each: mask x, mask y, offset x, offset y. The twelve bits above
    // them are set here to show that they are ignored.
    vkb_set_texture_window(3u | 5u << 5 | 7u << 10 | 9u << 15 | 0xFFF00000u);
    EXPECT_EQ(s_tw_mask_x, 3);
    EXPECT_EQ(s_tw_mask_y, 5);
    EXPECT_EQ(s_tw_off_x, 7);
    EXPECT_EQ(s_tw_off_y, 9);
    vkb_set_color_modulation(1, 2, 3, 4);
    EXPECT_EQ(s_mod_b, 3);
    EXPECT_EQ(s_mod_raw, 1);
    // Coordinates are 16.16 fixed point, in x, y pairs per vertex: 0x18000 / 65536 = 1.5, 0x8000
    // gives 0.5 and -0x10000 gives -1.
    vkb_set_precise_triangle(1, 0x18000, 0x10000, 0, 0x8000, -0x10000, 0x30000);
    EXPECT_EQ(s_pc_valid, 1);
    EXPECT_FLOAT_EQ(s_pc_x[0], 1.5f);
    EXPECT_FLOAT_EQ(s_pc_y[1], 0.5f);
    EXPECT_FLOAT_EQ(s_pc_x[2], -1.0f);
    vkb_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(s_pc_valid, 0);
    EXPECT_FLOAT_EQ(s_pc_x[0], 1.5f) << "an invalid set keeps the coordinates";
    // One zero among the three values makes the set invalid even though it was passed as valid;
    // the values are stored all the same.
    vkb_set_perspective_triangle(1, 1.0f, 0.0f, 2.0f);
    EXPECT_EQ(s_pq_valid, 0);
    EXPECT_FLOAT_EQ(s_pq[2], 2.0f);
    vkb_set_perspective_triangle(1, 1.0f, 0.5f, 2.0f);
    EXPECT_EQ(s_pq_valid, 1);
    int32_t x1 = -1, y2 = -1;
    // The caller may pass null for the corners it does not want.
    vkb_get_draw_area(&x1, nullptr, nullptr, &y2);
    EXPECT_EQ(x1, s_da_x1);
    EXPECT_EQ(y2, s_da_y2);
    // This state outlives the test, so these flags are cleared for the tests that follow.
    vkb_set_mask_bits(0, 0);
    vkb_set_semi_transparency(0, 0);
    vkb_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    vkb_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
}

TEST_F(VkContext, ScaleThreeMakesATripleSizeVramImage)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    EXPECT_EQ(gr_scale(), 3);
    VkMemoryRequirements req{};
    p_vkGetImageMemoryRequirements(s_dev, s_vram_img, &req);
    // 1024 x 512 tripled on both axes, four bytes a pixel. The driver may ask for more, hence at
    // least.
    EXPECT_GE(req.size, 3072ull * 1536ull * 4ull);
    // One VRAM pixel covers a 3 x 3 block.
    gr_vram_write(10, 10, 0x7C1F);
    flush_cpu_upload();
    // Pixel 10 covers 30 to 32 at this scale. Reading from 29 takes in a border of one pixel, so a
    // block that is too large or misplaced shows up.
    const std::vector<uint32_t> px = read_vram_image(29, 29, 5, 5);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) {
            const bool inside = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            // 0x7C1F has 31 in the two outer colour fields and 0 in green; 31 << 3 is 0xF8. The
            // top byte is left out of the comparison.
            EXPECT_EQ(px[(size_t)y * 5 + (size_t)x] & 0xFFFFFFu, inside ? 0xF800F8u : 0u) << x << "," << y;
        }
}

TEST_F(VkContext, StagingTakesTheSmallestFreeBufferThatFitsFirstOfEqualSize)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The GPU must be finished first: a buffer may not be destroyed while submitted work still
    // uses it. Emptying the cache then leaves only this test's buffers to choose from.
    vk_gpu_sync_internal();
    for (StagingEntry& e : s_staging_cache)
        if (e.buf)
            staging_destroy(e.buf, e.mem);
    VkBuffer b[3];
    VkDeviceMemory m[3];
    void* map[3];
    const uint64_t sizes[3] = {4096, 1024, 1024};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(make_staging(sizes[i], &b[i], &m[i], &map[i]), 1);
    // Released only when all three exist. Released one by one, the 4096-byte buffer would have
    // been handed out again for the 1024-byte requests.
    for (int i = 0; i < 3; i++)
        staging_release(b[i], m[i]);
    VkBuffer got;
    VkDeviceMemory got_mem;
    void* got_map;
    const uint64_t created = vk_counters().staging_created;
    ASSERT_EQ(make_staging(100, &got, &got_mem, &got_map), 1);
    // All three hold 100 bytes; 1024 is the smallest size, and b[1] comes before its equal b[2].
    EXPECT_EQ(got, b[1]);
    EXPECT_EQ(got_map, map[1]);
    EXPECT_EQ(vk_counters().staging_created, created);
    staging_release(got, got_mem);
}

TEST_F(VkContext, SeventeenthStagingBufferIsDestroyedAtItsRelease)
{
    ASSERT_NO_FATAL_FAILURE(start());
    VkBuffer b[17];
    VkDeviceMemory m[17];
    void* map[17];
    // Every cached buffer in use, sixteen in all.
    int used = 0;
    for (StagingEntry& e : s_staging_cache)
        if (e.buf) {
            // Marked by hand so that the requests below cannot reuse these buffers and must fill
            // the empty entries.
            e.in_use = 1;
            used++;
        }
    // Starts at used, so the lower elements of the arrays stay unset and must not be read.
    for (int i = used; i < 16; i++)
        ASSERT_EQ(make_staging(64, &b[i], &m[i], &map[i]), 1);
    for (const StagingEntry& e : s_staging_cache)
        ASSERT_TRUE(e.buf && e.in_use);
    const VkRendererCounters before = vk_counters();
    // With all sixteen entries taken the request still succeeds, but the buffer is kept outside
    // the cache, so its release has nowhere to return it to.
    ASSERT_EQ(make_staging(64, &b[16], &m[16], &map[16]), 1);
    EXPECT_EQ(vk_counters().staging_created, before.staging_created + 1);
    for (const StagingEntry& e : s_staging_cache)
        EXPECT_NE(e.buf, b[16]);
    static_cast<uint8_t*>(map[16])[63] = 1; // mapped and usable
    staging_release(b[16], m[16]);
    EXPECT_EQ(vk_counters().staging_destroyed, before.staging_destroyed + 1);
    // Frees the entries directly, since the buffers that were already cached have no handles in
    // this test's arrays to release.
    for (StagingEntry& e : s_staging_cache)
        e.in_use = 0;
}

TEST_F(VkContext, WorkBufferIsReusedSoMemoryStaysFlatOverManySynchronisations)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const uint64_t allocated = vk_counters().work_buffers_allocated;
    auto one = [] {
        const VkCommandBuffer cb = work_open();
        VkMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // A barrier is enough to give each submission something to run without touching any image
        // or buffer.
        p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &b, 0, nullptr,
                               0, nullptr);
        s_work_pending = 1;
        return vk_gpu_sync_internal();
    };
    // Warm-up: what the driver allocates in its first rounds must not count as growth.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(one(), 1);
    const long before = resident_kib();
    for (int i = 0; i < 100000; i++)
        if (!one())
            FAIL() << "synchronisation " << i << " failed";
    const long after = resident_kib();
    // Compared with the value from before the warm-up, so not one of the 101,000 rounds may have
    // allocated another work buffer.
    EXPECT_EQ(vk_counters().work_buffers_allocated, allocated);
#if KV_ADDRESS_SANITIZER
    // The sanitizer holds freed memory back in its quarantine, so the
    // driver's per-submission allocations look like growth there.
    (void)before;
    (void)after;
#else
    // 8 MiB over 100,000 rounds is about 84 bytes a round, so even a small leak per submission
    // goes over the limit.
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
}

TEST_F(VkContext, ShutdownLeavesNoObjectAlive)
{
    // Cleared before the filter is installed: the filter stores the real functions here during the
    // start, and clearing later would wipe them.
    std::memset(&g_tally, 0, sizeof g_tally);
    vk_renderer_test_set_proc_filter(tally_filter);
    ASSERT_NO_FATAL_FAILURE(start());
    // Work of every kind: uploads, copies, a read-back, pipelines, and
    // more staging buffers than the cache keeps.
    gp0_upload(0, 0, 64, 64, std::vector<uint16_t>(64 * 64, 0x1234));
    // A VRAM copy of 32 x 32 pixels from 0,0 to 100,100. The source lies within the upload, so the
    // pixel read next must be 0x1234.
    gp0_words({0x80000000u, xy(0, 0), xy(100, 100), 0x00200020u});
    EXPECT_EQ(gr_vram_read(100, 100), 0x1234);
    VkBuffer b[20];
    VkDeviceMemory m[20];
    void* map[20];
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(make_staging(4096u + (uint64_t)i, &b[i], &m[i], &map[i]), 1);
    // Queued for release and not waited for, so the shutdown finds twenty buffers still pending.
    for (int i = 0; i < 20; i++)
        pending_release_add(b[i], m[i]);
    // Shows that the wrappers were really called. Without it the zeros below would also hold if
    // nothing had been counted.
    EXPECT_GT(g_tally.pipelines, 0);
    kvtest::CapturedStdout captured_out;
    vk_renderer_shutdown();
    (void)captured_out.text();
    EXPECT_EQ(g_tally.images, 0);
    EXPECT_EQ(g_tally.buffers, 0);
    EXPECT_EQ(g_tally.memories, 0);
    EXPECT_EQ(g_tally.pipelines, 0);
    EXPECT_EQ(s_dev, VK_NULL_HANDLE);
    EXPECT_EQ(s_instance, VK_NULL_HANDLE);
    EXPECT_EQ(s_ctx_ok, 0);
}
