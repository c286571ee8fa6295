/*
 * The module loader, for the node host and tests. Modules register
 * themselves when the host starts (see <linux/module.h>); these calls load
 * and unload them by name. Return values are 0 or a negative errno, as
 * insmod and rmmod would see them:
 *   -ENOENT      no such module linked in; a module it depends on is not
 *                loaded; a parameter it does not have
 *   -EEXIST      already loaded
 *   -EINVAL      a parameter value that does not parse
 *   -ENOEXEC     it exports a symbol a loaded module already exports
 *   -ENOMEM      failure injected at "module_load"
 *   -EWOULDBLOCK unload of a module in use (open files, symbol_get, weak
 *                imports, dependent modules)
 *   -EBUSY       unload of a module with init but no cleanup
 *   other        what the module's init returned
 */
#ifndef NK_MODULES_H
#define NK_MODULES_H

#include "nk/cxx_begin.h"
#include <string>
#include <string_view>
#include <vector>
#include "nk/cxx_end.h"

namespace nk
{

// params: "name=value name2=v1,v2 text=\"with spaces\"", as insmod takes them.
int module_load(std::string_view name, std::string_view params = {});
int module_unload(std::string_view name);
bool module_loaded(std::string_view name);
// Loaded modules, oldest first.
std::vector<std::string> modules_loaded();
// Every module linked into this host, in name order.
std::vector<std::string> modules_linked();
unsigned module_use_count(std::string_view name);
// modinfo values of one tag ("license", "description", "parm", "depends").
std::vector<std::string> module_info(std::string_view name, std::string_view tag);
// Unloads every module, newest first; returns how many would not unload.
int modules_unload_all();

} // namespace nk

#endif
