// Plugin and built-in resolver registries: registration by id, first one
// wins, invocation, and registration before main.
#include "mods/mod_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace KestrovanV4;

namespace {

// Checks the registries by their effects: stub functions add to counters, so a test sees which
// function ran and not just that a call returned. Calls go both through the functions returning
// bool and through the psx_ ones returning 1 or 0. The registries outlive a single test, so the
// fixture empties them around its tests. The registration made during static initialisation
// therefore has its outcome copied into flags, which are still readable after the registry has
// been cleared.
int g_first_calls = 0;
int g_second_calls = 0;
int g_vblank_calls = 0;
// SetUp leaves this counter out of its reset, since the call it counts happened before main and is
// not repeated.
int g_static_calls = 0;

void first_fn() { g_first_calls++; }
void second_fn() { g_second_calls++; }
void vblank_fn() { g_vblank_calls++; }
void static_fn() { g_static_calls++; }

// Registration from a static initialiser, as the compiled-in plugins do: the
// registry is created on this first use whatever order initialisers run in.
struct StaticRegistration {
    // Both flags are taken in the constructor because a later mod_clear_plugins_for_tests removes
    // the entry they describe.
    bool registered = false;
    bool seen = false;
    StaticRegistration()
    {
        registered = psx_mod_register_activation_plugin("test.static-init", static_fn) == 1;
        seen = mod_plugin_registered("test.static-init");
        mod_invoke_activation_plugin("test.static-init");
    }
};
// The counter's zero is a constant initialiser, set before any constructor runs, so the increment
// made here is not overwritten.
const StaticRegistration s_static_registration;

class ModRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Also drops entries made by static initialisers, without which the check for an empty
        // registry would fail.
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
        g_first_calls = g_second_calls = g_vblank_calls = 0;
    }
    void TearDown() override
    {
        // The resolver test registers lambdas holding a reference to a local vector; clearing here
        // keeps them from being called after that vector is gone.
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
    }
};

// A plain TEST, so no SetUp clears anything first, and reading saved flags makes it independent of
// test order.
TEST(ModRegistryStatic, RegistersBeforeMain)
{
    EXPECT_TRUE(s_static_registration.registered);
    EXPECT_TRUE(s_static_registration.seen);
    EXPECT_EQ(g_static_calls, 1);
}

TEST_F(ModRegistry, FirstRegistrationOfAKindWins)
{
    EXPECT_TRUE(mod_register_activation_plugin("psx.pgxp", first_fn));
    EXPECT_FALSE(mod_register_activation_plugin("psx.pgxp", second_fn));
    mod_invoke_activation_plugin("psx.pgxp");
    EXPECT_EQ(g_first_calls, 1);
    EXPECT_EQ(g_second_calls, 0);
    // The vblank slot of the same id is still free.
    EXPECT_TRUE(mod_register_vblank_plugin("psx.pgxp", vblank_fn));
    // Both entry points share one slot per id and kind, so this one is refused as well.
    EXPECT_FALSE(psx_mod_register_vblank_plugin("psx.pgxp", second_fn));
    mod_invoke_vblank_plugin("psx.pgxp");
    EXPECT_EQ(g_vblank_calls, 1);
    EXPECT_EQ(registered_plugins().at("psx.pgxp").activation, &first_fn);
    EXPECT_EQ(registered_plugins().at("psx.pgxp").vblank, &vblank_fn);
}

TEST_F(ModRegistry, RefusalsLeaveTheRegistryUntouched)
{
    EXPECT_FALSE(mod_register_activation_plugin("psx.bezel", nullptr));
    // The capital letter is the reason for refusal: the same function is accepted below under
    // "psx.bezel".
    EXPECT_FALSE(mod_register_activation_plugin("Psx.bezel", first_fn));
    EXPECT_FALSE(mod_register_vblank_plugin("", first_fn));
    EXPECT_FALSE(mod_plugin_registered("psx.bezel"));
    EXPECT_FALSE(mod_plugin_registered("Psx.bezel"));
    // Looks at the map itself, because mod_plugin_registered also answers false for an entry left
    // behind without functions.
    EXPECT_TRUE(registered_plugins().empty());
    EXPECT_EQ(psx_mod_register_vblank_plugin(nullptr, first_fn), 0);
    EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, first_fn), 0);
    EXPECT_EQ(psx_mod_register_activation_plugin("psx.bezel", nullptr), 0);
    EXPECT_EQ(psx_mod_register_activation_plugin("psx.bezel", first_fn), 1);
    EXPECT_TRUE(mod_plugin_registered("psx.bezel"));
}

TEST_F(ModRegistry, InvokeRunsOnlyWhatIsThere)
{
    ASSERT_TRUE(mod_register_vblank_plugin("psx.cd-speed", vblank_fn));
    EXPECT_TRUE(mod_plugin_registered("psx.cd-speed"));
    mod_invoke_activation_plugin("psx.cd-speed");
    mod_invoke_activation_plugin("psx.nothing");
    mod_invoke_vblank_plugin("psx.nothing");
    EXPECT_EQ(g_first_calls + g_second_calls, 0);
    mod_invoke_vblank_plugin("psx.cd-speed");
    // A total of 1 also shows that the activation call above did not fall through to the vblank
    // function.
    EXPECT_EQ(g_vblank_calls, 1);
    // An entry without functions does not count as registered.
    registered_plugins()["psx.empty"];
    EXPECT_FALSE(mod_plugin_registered("psx.empty"));
}

TEST_F(ModRegistry, ClearingFreesIds)
{
    ASSERT_TRUE(mod_register_activation_plugin("psx.fast-loading", first_fn));
    mod_clear_plugins_for_tests();
    EXPECT_FALSE(mod_plugin_registered("psx.fast-loading"));
    EXPECT_TRUE(mod_register_activation_plugin("psx.fast-loading", second_fn));
    mod_invoke_activation_plugin("psx.fast-loading");
    EXPECT_EQ(g_second_calls, 1);
}

TEST_F(ModRegistry, BuiltinResolversRegisterOncePerId)
{
    std::vector<std::string> calls;
    // The tag is copied into each resolver, while the call list is shared by reference so that the
    // order of calls can be compared.
    auto make = [&](std::string tag) {
        return ModBuiltinResolver([&calls, tag](const ModPackage& package, const ModSelection&,
                                                const ModBuiltinResolverContext& context,
                                                std::vector<ModResolution::Write>& writes,
                                                std::vector<std::string>& errors) {
            calls.push_back(tag);
            ModResolution::Write w;
            w.package = package.id;
            writes.push_back(w);
            // A default-constructed context has no package list, which yields the error line
            // expected below.
            if (!context.packages)
                errors.push_back(package.id + ": no candidates");
            return true;
        });
    };
    EXPECT_FALSE(mod_register_builtin_resolver("text.swap", ModBuiltinResolver()));
    EXPECT_FALSE(mod_register_builtin_resolver("Text", make("bad")));
    EXPECT_TRUE(mod_register_builtin_resolver("text.swap", make("first")));
    EXPECT_FALSE(mod_register_builtin_resolver("text.swap", make("second")));
    ASSERT_EQ(builtin_resolvers().size(), 1u);

    ModPackage package;
    package.id = "pkg";
    ModSelection selection;
    ModBuiltinResolverContext context;
    ModResolution plan;
    EXPECT_TRUE(builtin_resolvers().at("text.swap")(package, selection, context, plan.writes, plan.errors));
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    ASSERT_EQ(plan.writes.size(), 1u);
    EXPECT_EQ(plan.writes[0].package, "pkg");
    EXPECT_EQ(plan.errors, std::vector<std::string>{"pkg: no candidates"});

    mod_clear_builtin_resolvers_for_tests();
    // Accepted although "text.swap" was taken before, so clearing frees resolver ids too.
    EXPECT_TRUE(mod_register_builtin_resolver("text.swap", make("again")));
}

} // namespace
