# Contracts: the header-only targets through which system code and the
# stand-ins meet, every one of them defined here and nowhere else. Each belongs
# to the side that would own it on the machine; both sides link it, and
# neither includes the other's private headers. scripts/layering.rules names
# each as a unit of kind contract (the unit's name is the target's), and
# scripts/check-layering.sh proves from the build that every include and every
# link follows those rules, and that every contract target comes from this file.

# ---- what the machine's kernel and hardware give the system ----

# The node kernel's module interface (linux/, asm/, net/ under
# platform/kernel/include): what kernel module code compiles against, and all
# it gets. The stand-in's own control interface (nk/) is not part of it.
add_library(nk_kernel_api INTERFACE)
target_include_directories(nk_kernel_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/kernel/include)

# The user-space seam (sysroot/sysroot.h): platform paths, device calls, host
# lookup and the node's address. The sysroot library provides it; a library
# that leaves the sr_* calls to the program that loads it (libtorvik) links
# the header alone.
add_library(sysroot_api INTERFACE)
target_include_directories(sysroot_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/sysroot/include)

# /proc/job's ioctl records: the job-container driver's ABI, as its kernel
# header would give it. libkanto and the driver stand-in link it.
add_library(job_abi INTERFACE)
target_include_directories(job_abi INTERFACE ${PROJECT_SOURCE_DIR}/platform/jobfs/include)

# The controller library's calls (l0ctl/l0ctl.h), as the control program gives
# them to what it loads: libtorvik links it, the control-program stand-in
# provides it.
add_library(l0ctl_api INTERFACE)
target_include_directories(l0ctl_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/l0/ctlprog/include)

# The controller channel's node-side API (l0ch/l0ryk.h): ryk calls it, the
# channel stand-in (l0chan) exports it.
add_library(l0chan_api INTERFACE)
target_include_directories(l0chan_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/l0/chan/include)

# What the Nautrel driver and the chip's firmware share (header only).
add_library(nautrel_fw INTERFACE)
target_include_directories(nautrel_fw INTERFACE ${PROJECT_SOURCE_DIR}/platform/nautrel/iface)

# The sibling Vdx modules' exports (vdxsib/vdxsib.h): the debug mask, IPC
# between nodes, remote memory, handler registration and the kernel transport.
add_library(vdxsib_api INTERFACE)
target_include_directories(vdxsib_api INTERFACE ${PROJECT_SOURCE_DIR}/platform/vdxsib/include)
target_link_libraries(vdxsib_api INTERFACE nk_kernel_api)

# ---- what the system's own parts share ----

# ryk's event and ioctl records (ryk/ryk_ioctl.h, ryk/vk_types.h): the agent,
# its users and the controller hub stand-in link them.
add_library(ryk_abi INTERFACE)
target_include_directories(ryk_abi INTERFACE ${PROJECT_SOURCE_DIR}/ryk/include)

# The records Vdx's user programs and its kernel modules share: the resource
# manager's configuration calls (vdx/rm_config.h), the superblock
# (vdx/superblock.h) and the /dev/wmt codes (vdx/wmt.h). The rest of the
# directory is the user library's own API, which no module includes.
add_library(vdx_abi INTERFACE)
target_include_directories(vdx_abi INTERFACE ${PROJECT_SOURCE_DIR}/vdx/lib/include)

# The node mailbox (l0_mailbox.h): the applets, libtorvik, the control-program
# stand-in and the simulated machine link it.
add_library(l0_mailbox INTERFACE)
target_include_directories(l0_mailbox INTERFACE ${PROJECT_SOURCE_DIR}/L0/include)

# The applets' hardware access (hw.h): the applets use it; the i386 images get
# it as instructions, their host builds from the simulated machine (l0_cpu)
# that whoever runs them links in.
add_library(applet_hw INTERFACE)
target_include_directories(applet_hw INTERFACE ${PROJECT_SOURCE_DIR}/L0/applets/include)

# What the launch daemon and an application's runtime share (zorl/appif.h):
# the identity descriptors and the pipe channel with its client. zlinit and
# every program run as an application link it.
add_library(zorl_app_abi INTERFACE)
target_include_directories(zorl_app_abi INTERFACE ${PROJECT_SOURCE_DIR}/zorl/include)
