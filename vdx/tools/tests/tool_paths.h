#ifndef VDX_TOOLS_TEST_PATHS_H
#define VDX_TOOLS_TEST_PATHS_H
/* The built tools; CMake passes their paths. */
inline const char *const vdxconfig_path = VDXCONFIG;
inline const char *const vdxstat_path = VDXSTAT;
inline const char *const vdx_sb_path = VDX_SB;
inline const char *const linkhalt_path = LINKHALT;
#endif
