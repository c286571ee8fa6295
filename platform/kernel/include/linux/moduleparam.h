/*
 * Module parameters, given to the loader as name=value strings
 * (nk/modules.h). Arrays take comma-separated values and store their count.
 * Each load starts from the values the variables had when the host started,
 * then applies the strings given.
 */
#ifndef NK_LINUX_MODULEPARAM_H
#define NK_LINUX_MODULEPARAM_H

#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/stringify.h>

/* The macros here describe a variable in a static kernel_param and hand it to nk_module_param from
   the initializer of a static int, a run-time call at file scope that C++ accepts and C does not.
   Registration therefore happens while the module's static objects are initialized. Each record
   pairs a set and a get handler with an untyped arg, and the macro used decides whether arg is the
   variable or a descriptor of it. */
struct module;
struct kernel_param;

typedef int (*param_set_fn)(const char *val, struct kernel_param *kp);
typedef int (*param_get_fn)(char *buffer, struct kernel_param *kp);

struct kernel_param {
	const char *name;
	unsigned int perm;
	param_set_fn set;
	param_get_fn get;
	/* The handlers cast this back, so it must fit them: the variable for module_param_named, a
	   kparam_string or kparam_array for strings and arrays, the caller's own pointer for
	   module_param_call. */
	void *arg;
};

struct kparam_string {
	unsigned int maxlen;
	char *string;
};

struct kparam_array {
	/* Counts elements, not bytes. */
	unsigned int max;
	int *num; /* count of values given, or NULL */
	/* Handler for one element; the enclosing kernel_param holds param_array_set instead. */
	param_set_fn set;
	param_get_fn get;
	unsigned int elemsize;
	void *elem;
};

/* Registers a parameter of the module being compiled; the two areas are the
 * variables the loader resets before each load. */
int nk_module_param(struct module *mod, struct kernel_param *kp, void *area,
		    size_t size, void *area2, size_t size2);

/* Passes the address of kp, so the record must have static storage. The unique variable name lets
   one source file declare several parameters, and the attribute silences the warning for an int
   nobody reads. */
#define __nk_param(name, kp, area, size, area2, size2)                      \
	static const int __NK_UNIQUE(__nk_param_reg_)                       \
		__attribute__((unused)) =                                   \
			nk_module_param(THIS_MODULE, &(kp), (void *)(area), \
					(size), (void *)(area2), (size2))

/* With no area passed, the reset before a load does not cover what arg points to; state kept by
   the handlers needs its own reset. */
#define module_param_call(name, set, get, arg, perm)                        \
	static struct kernel_param __param_##name = {#name, perm, set, get, \
						     (void *)(arg)};        \
	__nk_param(name, __param_##name, NULL, 0, NULL, 0)

/* The type is a suffix pasted onto param_set_ and param_get_, so int selects param_set_int. The
   cast to void * hides a mismatch with the variable's real type from the compiler. */
#define module_param_named(name, value, type, perm)              \
	static struct kernel_param __param_##name = {            \
		#name, perm, param_set_##type, param_get_##type, \
		(void *)&(value)};                               \
	__nk_param(name, __param_##name, &(value), sizeof(value), NULL, 0)

#define module_param(name, type, perm) \
	module_param_named(name, name, type, perm)

/* The same len bounds the string and sizes the reset area, so string must have at least len bytes;
   nothing here compares the two. */
#define module_param_string(name, string, len, perm)                 \
	static struct kparam_string __param_string_##name = {        \
		(unsigned int)(len), string};                        \
	static struct kernel_param __param_##name = {                \
		#name, perm, param_set_copystring, param_get_string, \
		(void *)&__param_string_##name};                     \
	__nk_param(name, __param_##name, string, (len), NULL, 0)

/* The array must be a true array, since a pointer would give wrong sizes. With 4-byte ints, int
   io[4] and &n give max 4, elemsize 4, a 16-byte area and a 4-byte second area; a NULL nump makes
   the second size 0. */
#define module_param_array_named(name, array, type, nump, perm)          \
	static struct kparam_array __param_arr_##name = {                \
		ARRAY_SIZE(array), (int *)(nump),      param_set_##type, \
		param_get_##type,  sizeof((array)[0]), (void *)(array)}; \
	static struct kernel_param __param_##name = {                    \
		#name, perm, param_array_set, param_array_get,           \
		(void *)&__param_arr_##name};                            \
	__nk_param(name, __param_##name, (array), sizeof(array), (nump), \
		   (nump) ? sizeof(int) : 0)

#define module_param_array(name, type, nump, perm) \
	module_param_array_named(name, name, type, nump, perm)

/* Adjacent literals are joined, so _type must be a string literal: (debug, "int") yields
   "debug:int". */
#define __MODULE_PARM_TYPE(name, _type) MODULE_INFO(parmtype, #name ":" _type)

int param_set_byte(const char *val, struct kernel_param *kp);
int param_get_byte(char *buffer, struct kernel_param *kp);
int param_set_short(const char *val, struct kernel_param *kp);
int param_get_short(char *buffer, struct kernel_param *kp);
int param_set_ushort(const char *val, struct kernel_param *kp);
int param_get_ushort(char *buffer, struct kernel_param *kp);
int param_set_int(const char *val, struct kernel_param *kp);
int param_get_int(char *buffer, struct kernel_param *kp);
int param_set_uint(const char *val, struct kernel_param *kp);
int param_get_uint(char *buffer, struct kernel_param *kp);
int param_set_long(const char *val, struct kernel_param *kp);
int param_get_long(char *buffer, struct kernel_param *kp);
int param_set_ulong(const char *val, struct kernel_param *kp);
int param_get_ulong(char *buffer, struct kernel_param *kp);
int param_set_charp(const char *val, struct kernel_param *kp);
int param_get_charp(char *buffer, struct kernel_param *kp);
int param_set_bool(const char *val, struct kernel_param *kp);
int param_get_bool(char *buffer, struct kernel_param *kp);
int param_set_invbool(const char *val, struct kernel_param *kp);
int param_get_invbool(char *buffer, struct kernel_param *kp);
int param_array_set(const char *val, struct kernel_param *kp);
int param_array_get(char *buffer, struct kernel_param *kp);
/* Expects arg to be a kparam_string; its partner is param_get_string, without "copy" in the name. */
int param_set_copystring(const char *val, struct kernel_param *kp);
int param_get_string(char *buffer, struct kernel_param *kp);

#endif
