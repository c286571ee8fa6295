/*
 * Loads and unloads small modules linked into the test binary and checks the rules for symbols,
 * parameters, use counts, load order and device files. The nkt_ declarations are the tests' view
 * into those modules: a load leaves what the module saw in its globals, and the test reads them
 * afterwards. Each test boots a node and halts it at the end, which also unloads what the test
 * left loaded. Failures come back as negative errno values.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>

#include "nk/files.h"
#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/node.h"

#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/syscalls.h>

// What the test modules under tests/modules/ show.
struct nkt_net_seen {
    // 1 if the weak import was bound when the module loaded, otherwise 0.
    int had_hb;
    u32 hb;
    unsigned int maxnid;
    int level;
    long big;
    char name[32];
    // The number of elements given on load, 0 by default. The array takes at most 2; a third value
    // fails the load.
    int nrange;
    unsigned int range[2];
    int nwords;
    char words[3][16];
    int verbose;
    char tag[8];
};
extern nkt_net_seen nkt_net_seen;
extern u32 nkt_net_beat(void);
extern u32 nkt_hb_value(void);
extern struct module *nkt_hb_owner(void);
extern u32 nkt_user_seen;
extern u32 send_hb_2_l0(void);

// A symbol the kernel itself exports: always there.
int nkt_kernel_value = 5;
EXPORT_SYMBOL(nkt_kernel_value);

namespace
{

class Modules : public ::testing::Test
{
  protected:
    void SetUp() override { nk::node_boot(); }
    void TearDown() override
    {
        nk::node_halt();
        // Drops any failure still armed, so a test that ends early cannot break a load in the next
        // one.
        nk::inject_clear();
    }
};

TEST_F(Modules, AllTestModulesAreLinkedIn)
{
    auto linked = nk::modules_linked();
    for (const char *m : {"nkt_hb", "nkt_net", "nkt_user", "nkt_fail", "nkt_noexit", "nkt_dup"})
        EXPECT_NE(std::find(linked.begin(), linked.end(), m), linked.end()) << m;
    EXPECT_TRUE(nk::modules_loaded().empty());
}

TEST_F(Modules, WeakImportResolvesWhenTheExporterLoadedFirst)
{
    ASSERT_EQ(nk::module_load("nkt_hb", "start=41"), 0);
    ASSERT_EQ(nk::module_load("nkt_net"), 0);
    EXPECT_EQ(nkt_net_seen.had_hb, 1);
    // The first beat is start plus one: 41 gives 42.
    EXPECT_EQ(nkt_net_seen.hb, 42u);
    // The importer keeps the exporter in place.
    EXPECT_EQ(nk::module_unload("nkt_hb"), -EWOULDBLOCK);
    EXPECT_EQ(nk::module_unload("nkt_net"), 0);
    EXPECT_EQ(nk::module_unload("nkt_hb"), 0);
}

TEST_F(Modules, WeakImportStaysEmptyWhenTheExporterLoadsLater)
{
    ASSERT_EQ(nk::module_load("nkt_net"), 0);
    EXPECT_EQ(nkt_net_seen.had_hb, 0);
    ASSERT_EQ(nk::module_load("nkt_hb"), 0);
    // Resolved at load only: the heartbeat module is not used, so it goes.
    EXPECT_EQ(nk::module_use_count("nkt_hb"), 0u);
    EXPECT_EQ(nk::module_unload("nkt_hb"), 0);
}

TEST_F(Modules, WeakImportStaysEmptyWithoutTheExporter)
{
    ASSERT_EQ(nk::module_load("nkt_net"), 0);
    EXPECT_EQ(nkt_net_seen.had_hb, 0);
    EXPECT_EQ(nkt_net_beat(), 0u);
}

TEST_F(Modules, SymbolGetFindsOnlyLoadedExportsAndHoldsTheExporter)
{
    ASSERT_EQ(nk::module_load("nkt_net"), 0);
    // Unlike the weak import, this follows later loads: it gives 0 now and 8 once nkt_hb is
    // loaded, although nkt_net came first.
    EXPECT_EQ(nkt_net_beat(), 0u);
    EXPECT_EQ(symbol_get(send_hb_2_l0), nullptr);
    ASSERT_EQ(nk::module_load("nkt_hb", "start=7"), 0);
    EXPECT_EQ(nkt_net_beat(), 8u);
    // The beat above left no reference behind, so the count is back at 0 and the next symbol_get
    // is the only holder.
    EXPECT_EQ(nk::module_use_count("nkt_hb"), 0u);
    u32 (*hb)(void) = symbol_get(send_hb_2_l0);
    ASSERT_NE(hb, nullptr);
    EXPECT_EQ(hb(), 9u);
    EXPECT_EQ(nk::module_use_count("nkt_hb"), 1u);
    EXPECT_EQ(nk::module_unload("nkt_hb"), -EWOULDBLOCK);
    // A successful symbol_get holds the exporter until its matching put; without this line the
    // unload would still give -EWOULDBLOCK.
    symbol_put(send_hb_2_l0);
    EXPECT_EQ(nk::module_unload("nkt_hb"), 0);
    EXPECT_EQ(symbol_get(send_hb_2_l0), nullptr);
}

TEST_F(Modules, KernelExportsAreAlwaysThere)
{
    int *v = symbol_get(nkt_kernel_value);
    ASSERT_EQ(v, &nkt_kernel_value);
    symbol_put(nkt_kernel_value);
}

TEST_F(Modules, ParametersOfEveryKind)
{
    // The value for big is 2 to the power 40 and needs a long; verbose stands without a value and
    // reads as 1; the quotes keep the space inside tag.
    ASSERT_EQ(nk::module_load("nkt_net", "maxnid=127 level=-3 big=0x10000000000 name=nautrel "
                                         "range=3,9 words=a,bb,ccc verbose tag=\"x y\""),
              0);
    EXPECT_EQ(nkt_net_seen.maxnid, 127u);
    EXPECT_EQ(nkt_net_seen.level, -3);
    EXPECT_EQ(nkt_net_seen.big, 0x10000000000L);
    EXPECT_STREQ(nkt_net_seen.name, "nautrel");
    EXPECT_EQ(nkt_net_seen.nrange, 2);
    EXPECT_EQ(nkt_net_seen.range[0], 3u);
    EXPECT_EQ(nkt_net_seen.range[1], 9u);
    EXPECT_EQ(nkt_net_seen.nwords, 3);
    EXPECT_STREQ(nkt_net_seen.words[2], "ccc");
    EXPECT_EQ(nkt_net_seen.verbose, 1);
    EXPECT_STREQ(nkt_net_seen.tag, "x y");
    // The log keeps the <6> level prefix that KERN_INFO puts before the text.
    EXPECT_TRUE(nk::printk_contains("<6>nkt_net: maxnid 127 name nautrel\n"));
}

TEST_F(Modules, EachLoadStartsFromTheDefaults)
{
    ASSERT_EQ(nk::module_load("nkt_net", "maxnid=5 range=1 name=x"), 0);
    ASSERT_EQ(nk::module_unload("nkt_net"), 0);
    // Modules are linked into the binary, so their variables outlive an unload; this load has to
    // bring the defaults back itself.
    ASSERT_EQ(nk::module_load("nkt_net"), 0);
    EXPECT_EQ(nkt_net_seen.maxnid, 16383u);
    EXPECT_EQ(nkt_net_seen.nrange, 0);
    EXPECT_STREQ(nkt_net_seen.name, "nt");
    EXPECT_STREQ(nkt_net_seen.tag, "none");
}

TEST_F(Modules, BadParametersFailTheLoad)
{
    EXPECT_EQ(nk::module_load("nkt_net", "nosuch=1"), -ENOENT);
    EXPECT_TRUE(nk::printk_contains("nkt_net: Unknown parameter `nosuch'"));
    EXPECT_EQ(nk::module_load("nkt_net", "maxnid=abc"), -EINVAL);
    EXPECT_TRUE(nk::printk_contains("nkt_net: `abc' invalid for parameter `maxnid'"));
    // 2 to the power 32, one more than an unsigned int can hold.
    EXPECT_EQ(nk::module_load("nkt_net", "maxnid=4294967296"), -EINVAL);
    EXPECT_EQ(nk::module_load("nkt_net", "range=1,2,3"), -EINVAL);
    // 11 characters against the 8 bytes of tag, one of which the terminator needs.
    EXPECT_EQ(nk::module_load("nkt_net", "tag=toolongtext"), -ENOSPC);
    EXPECT_FALSE(nk::module_loaded("nkt_net"));
    EXPECT_EQ(nk::module_load("nkt_net", "maxnid=1"), 0);
}

TEST_F(Modules, LoadOrderIsChecked)
{
    // This import is not weak, so a missing exporter fails the load instead of leaving the symbol
    // empty.
    EXPECT_EQ(nk::module_load("nkt_user"), -ENOENT);
    EXPECT_TRUE(nk::printk_contains("nkt_user: Unknown symbol (module nkt_hb"));
    ASSERT_EQ(nk::module_load("nkt_hb", "start=5"), 0);
    ASSERT_EQ(nk::module_load("nkt_user"), 0);
    EXPECT_EQ(nkt_user_seen, 5u);
    EXPECT_EQ(nk::module_unload("nkt_hb"), -EWOULDBLOCK);
    // Names come in load order.
    EXPECT_EQ(nk::modules_loaded(), (std::vector<std::string>{"nkt_hb", "nkt_user"}));
    EXPECT_EQ(nk::module_info("nkt_user", "depends"), (std::vector<std::string>{"nkt_hb"}));
}

TEST_F(Modules, OpenFilesHoldTheModule)
{
    ASSERT_EQ(nk::module_load("nkt_hb"), 0);
    struct module *m = nkt_hb_owner();
    EXPECT_STREQ(m->name, "nkt_hb");
    EXPECT_TRUE(module_is_live(m));
    ASSERT_TRUE(try_module_get(m));
    // A second reference, so that the first module_put must not be enough to let the module go.
    ASSERT_TRUE(try_module_get(m));
    EXPECT_EQ(module_refcount(m), 2u);
    EXPECT_EQ(nk::module_unload("nkt_hb"), -EWOULDBLOCK);
    module_put(m);
    EXPECT_EQ(nk::module_unload("nkt_hb"), -EWOULDBLOCK);
    module_put(m);
    EXPECT_EQ(nk::module_unload("nkt_hb"), 0);
    EXPECT_FALSE(try_module_get(m));
    EXPECT_TRUE(try_module_get(nullptr)); // the kernel's own files
}

TEST_F(Modules, AFailedInitLeavesNothingBehind)
{
    EXPECT_EQ(nk::module_load("nkt_fail"), -ENODEV);
    EXPECT_FALSE(nk::module_loaded("nkt_fail"));
    // The export of a module whose init failed must not be found; the same lookup succeeds after
    // the good load below.
    EXPECT_EQ(__symbol_get("nkt_fail_sym"), nullptr);
    ASSERT_EQ(nk::module_load("nkt_fail", "ok=1"), 0);
    EXPECT_NE(__symbol_get("nkt_fail_sym"), nullptr);
    __symbol_put("nkt_fail_sym");
}

TEST_F(Modules, UnloadRules)
{
    EXPECT_EQ(nk::module_load("nosuch"), -ENOENT);
    ASSERT_EQ(nk::module_load("nkt_noexit"), 0);
    EXPECT_EQ(nk::module_load("nkt_noexit"), -EEXIST);
    // -EBUSY marks a module that cannot be unloaded at all, unlike the -EWOULDBLOCK of one in use.
    // nkt_hb below is linked in but not loaded, hence -ENOENT.
    EXPECT_EQ(nk::module_unload("nkt_noexit"), -EBUSY);
    EXPECT_EQ(nk::module_unload("nkt_hb"), -ENOENT);
}

TEST_F(Modules, DuplicateExportsAreRefused)
{
    ASSERT_EQ(nk::module_load("nkt_hb"), 0);
    EXPECT_EQ(nk::module_load("nkt_dup"), -ENOEXEC);
    EXPECT_TRUE(
        nk::printk_contains("nkt_dup: exports duplicate symbol send_hb_2_l0 (owned by nkt_hb)"));
}

TEST_F(Modules, InjectedLoadFailure)
{
    // Without a count or skip the scope fails just the first load.
    nk::InjectScope s("module_load");
    EXPECT_EQ(nk::module_load("nkt_hb"), -ENOMEM);
    EXPECT_EQ(nk::module_load("nkt_hb"), 0);
}

TEST_F(Modules, RequestModuleAndModinfo)
{
    // The name is formatted as by printf. Asking again for a loaded module succeeds, where
    // module_load would give -EEXIST.
    EXPECT_EQ(request_module("nkt_%s", "hb"), 0);
    EXPECT_TRUE(nk::module_loaded("nkt_hb"));
    EXPECT_EQ(request_module("nkt_hb"), 0);
    EXPECT_EQ(request_module("absent"), -ENOENT);
    EXPECT_EQ(nk::module_info("nkt_hb", "license"), (std::vector<std::string>{"GPL"}));
    EXPECT_EQ(nk::module_info("nkt_hb", "parm"),
              (std::vector<std::string>{"start:first heartbeat value"}));
}

TEST_F(Modules, HaltUnloadsNewestFirst)
{
    ASSERT_EQ(nk::module_load("nkt_hb"), 0);
    ASSERT_EQ(nk::module_load("nkt_net"), 0);
    // Halted by hand so that the log can be checked; TearDown halts again, so a second halt has to
    // be accepted.
    nk::node_halt();
    EXPECT_TRUE(nk::modules_loaded().empty());
    std::string log = nk::printk_log();
    EXPECT_LT(log.find("nkt_net: removed"), log.find("nkt_hb: unloaded"));
}

// Open files hold their driver's module, whether reached as a char device or
// through the misc device switch; the module unloads once the last is closed.
TEST_F(Modules, OpenFilesHoldTheirDriversModule)
{
    ASSERT_EQ(nk::module_load("nkt_hb"), 0);
    static struct file_operations fops;
    // The owner field ties each open of these files to the module's use count.
    fops.owner = nkt_hb_owner();
    ASSERT_EQ(register_chrdev(240, "nkt", &fops), 240);
    ASSERT_EQ(nk::mknod("/dev/nkt0", 240, 0), 0);
    struct miscdevice misc = {MISC_DYNAMIC_MINOR, "nkt_misc", &fops};
    ASSERT_EQ(misc_register(&misc), 0);

    long fd = sys_open("/dev/nkt0", O_RDWR, 0);
    long mfd = sys_open("/dev/nkt_misc", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(mfd, 0);
    // One reference for each open file, one per route.
    EXPECT_EQ(nk::module_use_count("nkt_hb"), 2u);
    EXPECT_EQ(nk::module_unload("nkt_hb"), -EWOULDBLOCK);
    sys_close(fd);
    sys_close(mfd);
    EXPECT_EQ(nk::module_use_count("nkt_hb"), 0u);
    // Both registrations still stand, as only open files hold the module. The open that follows
    // must therefore fail because the owner is gone.
    EXPECT_EQ(nk::module_unload("nkt_hb"), 0);
    // An unloaded driver's files cannot be opened.
    EXPECT_EQ(sys_open("/dev/nkt0", O_RDWR, 0), -ENODEV);

    // misc is a local, so it has to be deregistered before it goes out of scope.
    misc_deregister(&misc);
    nk::unlink_node("/dev/nkt0");
    unregister_chrdev(240, "nkt");
}

} // namespace
