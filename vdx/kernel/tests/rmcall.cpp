// A node's program making one configuration call, for the resource-manager
// tests: prints the call's result and errno, then what it read.
//   vdx_rmcall [-u] get_sys N | get_rm | set_rm K | config_test K |
//              config_get K | config_set K FLAGS | fs_set NAME | fs_get NAME |
//              delete KIND NODE | map
// -u makes the call without CAP_SYS_ADMIN.
#include "vdx/rm_config.h"
#include "vdx/ssiproc.h"
#include "vdx/wmt.h"

#include <linux/capability.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

int report(int rc)
{
	printf("%d %d\n", rc, rc < 0 ? errno : 0);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	int a = 1;
	if (a < argc && std::string(argv[a]) == "-u") {
		__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct data[2]{};
		if (syscall(SYS_capget, &hdr, data) < 0)
			return 2;
		data[0].effective &= ~(1u << CAP_SYS_ADMIN);
		if (syscall(SYS_capset, &hdr, data) < 0) {
			perror("capset");
			return 2;
		}
		a++;
	}
	if (a >= argc)
		return 2;
	std::string cmd = argv[a];
	auto arg = [&](int i) { return a + i < argc ? atoi(argv[a + i]) : 0; };

	if (cmd == "get_sys") {
		int n = arg(1);
		/* A buffer of the n rows the call is told of, as far as a
		 * test asks for; beyond that, one row. */
		size_t rows = n > 0 && n <= 200000 ? (size_t)n : 1;
		std::vector<char> buf(rm_sys_size((int)rows));
		int rc = ssi_config_get_sys(n, buf.data());
		report(rc);
		for (int i = 0; i < rc; i++) {
			auto *c =
				(rm_node_config *)(buf.data() + rm_sys_size(i));
			printf("%d %d %d %u %d\n", i, c->node, c->state,
			       c->roles, c->present);
		}
	} else if (cmd == "get_rm") {
		int pair[2] = {-1, -1};
		report(ssi_get_rm_node(pair));
		printf("%d %d\n", pair[0], pair[1]);
	} else if (cmd == "set_rm") {
		report(ssi_set_rm(arg(1)));
	} else if (cmd == "config_test") {
		report(ssi_config_test(arg(1)));
	} else if (cmd == "config_get" || cmd == "config_set") {
		rm_node_config c{};
		c.node = arg(1);
		c.roles = (uint32_t)arg(2);
		int rc = cmd == "config_get" ? ssi_config_get(&c)
					     : ssi_config_set(&c);
		report(rc);
		printf("%d %d %u %d\n", c.node, c.state, c.roles, c.present);
	} else if (cmd == "fs_set" || cmd == "fs_get") {
		char rec[840] = {};
		snprintf(rec, 256, "%s", a + 1 < argc ? argv[a + 1] : "");
		rec[839] = 'z';
		int rc = cmd == "fs_set"
				 ? ssi_config_fs_set(rec)
				 : wlxctl(RQ_CONFIG_IOCTL, CONFIG_FS_GET,
					  (uint64_t)(uintptr_t)rec, 0);
		report(rc);
		printf("%s %c\n", rec, rec[839] ? rec[839] : '-');
	} else if (cmd == "map") {
		/* The node map as this library reads it: "id name address" per
		 * named id. */
		int n = ssiproc_get_max_nodes();
		for (int i = 0; i < n; i++)
			if (node_map[i].name)
				printf("%d %s %s\n", i, node_map[i].name,
				       node_map[i].tok ? node_map[i].tok : "-");
	} else if (cmd == "delete") {
		rm_delete_node d{(uint32_t)arg(1), arg(2)};
		report(ssi_delete_node(&d));
	} else {
		return 2;
	}
	return 0;
}
