/*
 * ramquell: finishes the node's memory set-up on every core after training.
 * The bootstrap processor records the memory controller's set-up for the
 * controller, each package's first core starts its ECC scrubbers, every core
 * gets its errata fix-ups, name string and memory types, family 10h parts
 * test memory, and older parts clear it on request.
 */
#include "l0_printf.h"
#include "ramquell.h"
#include "l0_mailbox.h"

/* Runs once on each core and works from the processor's MSRs, the northbridge's PCI functions and
   the shared memory record. The bootstrap core fills that record first; the scrubber set-up and
   the other cores' top-of-memory copy read it back, so it must be complete before they run.
   Errata, name and memory types then follow on every core. What comes last depends on the family:
   a memory test with caching on, or a clear that reaches beyond 4 GB through a small set of page
   tables. */
#define MSR_APIC_BASE 0x1Bu
#define MSR_MTRR_BASE0 0x200u
#define MSR_MTRR_MASK0 0x201u
#define MSR_MTRR_DEF 0x2FFu
#define MSR_SYSCFG 0xC0010010u
#define MSR_HWCR 0xC0010015u
#define MSR_IORR_FIRST 0xC0010016u
#define MSR_IORR_LAST 0xC0010019u
#define MSR_TOP_MEM 0xC001001Au
#define MSR_TOP_MEM2 0xC001001Du
#define MSR_NB_CFG 0xC001001Fu
#define MSR_NAME_FIRST 0xC0010030u
#define MSR_LS_CFG 0xC0011020u
#define MSR_DC_CFG 0xC0011022u
#define MSR_BU_CFG 0xC0011023u
#define MSR_BU_CFG2 0xC001102Au

/* The 64-bit constant lets the shift reach MSR bits above 31, such as bit 46. */
#define BIT(n) (1ULL << (n))
#define SYSCFG_MTRRFIXDRAMEN BIT(18)
#define SYSCFG_MTRRFIXDRAMMODEN BIT(19)
#define SYSCFG_MTRRVARDRAMEN BIT(20)
#define SYSCFG_MTRRTOM2EN BIT(21)
#define NB_CFG_DISDATMSK BIT(36)
#define NB_CFG_ENABLECF8EXTCFG BIT(46)

#define CLASS_FAM10 0x100000u
#define CLASS_REVF 0x40000u
#define COLDSTART_CLEAR 0x800u

#define PDPT_ADDR 0x1000u
#define PD0_ADDR 0x2000u
#define PD3_ADDR 0x5000u
/* Second entry of the first page directory, at 0x2008; it maps the 2 MB at WINDOW_VADDR. */
#define WINDOW_ENTRY (PD0_ADDR + 8)
#define WINDOW_VADDR 0x200000u
#define WRAP_SENTINEL 0x12345678u

/* Indexed by cores per package: how many low APIC id bits hold the core number, and the mask for
   them. Three cores still take two bits. */
static const u8 coreidbits[9] = {0, 1, 1, 2, 2, 3, 3, 3, 3};
static const u8 coreidmask[9] = {0, 1, 1, 3, 3, 7, 7, 7, 7};

static const u32 fixedMtrrAddr[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
				    0x26B, 0x26C, 0x26D, 0x26E, 0x26F, 0};

static u32 cpuid_eax(u32 fn)
{
	u32 a, b, c, d;
	hw_cpuid(fn, &a, &b, &c, &d);
	return a;
}

static u32 cpuid_ebx(u32 fn)
{
	u32 a, b, c, d;
	hw_cpuid(fn, &a, &b, &c, &d);
	return b;
}

static u32 cpuid_ecx(u32 fn)
{
	u32 a, b, c, d;
	hw_cpuid(fn, &a, &b, &c, &d);
	return c;
}

static int is_fam10(void)
{
	/* The mask keeps the extended family and extended model, so 0x100F42 matches while a part with
	   a nonzero extended model does not. */
	return (cpuid_eax(1) & 0xFF0000) == CLASS_FAM10;
}
static int is_revf(void)
{
	return (cpuid_eax(1) & 0xFF0000) == CLASS_REVF;
}
static int is_older(void)
{
	return (cpuid_eax(1) & 0xFF0000) < CLASS_REVF;
}

static void caching_on(void)
{
	/* CD and NW change in one write because the processor faults on NW set with CD clear. */
	hw_write_cr0(hw_read_cr0() & ~(CR0_CD | CR0_NW));
}
static void caching_off(void)
{
	hw_write_cr0(hw_read_cr0() | CR0_CD | CR0_NW);
}

/* Gives the index of the top set bit, 7 for 0x80; both 0 and 1 give 0. */
static u32 highest_bit(u32 v)
{
	u32 b = 0;

	while (v >>= 1)
		b++;
	return b;
}

/* Leaves the set-up in the shared record for the controller and for later steps on all cores; main
   calls it on the bootstrap core alone. */
static void record_dram_setup(u32 dev)
{
	u64 topmem = hw_rdmsr(MSR_TOP_MEM), topmem2 = hw_rdmsr(MSR_TOP_MEM2);
	u32 limit = pci_read(dev, 1, 0x44), b;

	hw_write32(DRAMAPI_FIELD(dramlimit), limit);
	hw_write32(DRAMAPI_FIELD(drambase), pci_read(dev, 1, 0x40));
	hw_write32(DRAMAPI_FIELD(topmemlo), (u32)topmem);
	hw_write32(DRAMAPI_FIELD(topmemhi), (u32)(topmem >> 32));
	hw_write32(DRAMAPI_FIELD(topmem2lo), (u32)topmem2);
	hw_write32(DRAMAPI_FIELD(topmem2hi), (u32)(topmem2 >> 32));
	hw_write32(DRAMAPI_FIELD(timelo), pci_read(dev, 2, 0x88));
	hw_write32(DRAMAPI_FIELD(timehi), pci_read(dev, 2, 0x8C));
	hw_write32(DRAMAPI_FIELD(conflo), pci_read(dev, 2, 0x90));
	hw_write32(DRAMAPI_FIELD(confhi), pci_read(dev, 2, 0x94));

	/* Limit bits 31-16 are address bits 39-24: the scrub address crosses
	 * the top bit of memory in F3x5C (address bits 31-6) or F3x60 (39-32).
	 */
	b = highest_bit(limit);
	/* Limit bit b is address bit b + 8. A limit of 0x00FF0000 (4 GB) has b = 23, so bit 31 of
	   F3x5C is watched; 0x01FF0000 (8 GB) has b = 24, so it is bit 0 of F3x60. */
	if (b < 24) {
		hw_write32(DRAMAPI_FIELD(scrubbit), b + 8);
		hw_write32(DRAMAPI_FIELD(scrubtest),
			   pci_cfg_addr(dev, 3, 0x5C));
	} else {
		hw_write32(DRAMAPI_FIELD(scrubbit), b - 24);
		hw_write32(DRAMAPI_FIELD(scrubtest),
			   pci_cfg_addr(dev, 3, 0x60));
	}
}

/* Reads the ECC state and base from the shared record, then runs one fast pass over memory before
   settling on the final scrub setting. It does nothing if ECC is off or F3x58 is already nonzero. */
static void setup_scrubbers(u32 dev)
{
	u32 conflo = hw_read32(DRAMAPI_FIELD(conflo));
	/* The ECC enable bit sits in a different place on the older parts. */
	u32 eccbit = is_older() ? (1u << 17) : (1u << 19);
	u32 drambase, scrubtest, bit, ctl;

	if (!(conflo & eccbit)) {
		l0_printf("  ecc is off\n");
		return;
	}
	l0_printf("  ecc is on\n");
	ctl = pci_read(dev, 3, 0x58);
	if (ctl) {
		l0_printf("  ecc scrubbers already set up [%08X]\n", ctl);
		return;
	}
	l0_printf("  setup ecc scrubbers [%08X]\n", ctl);
	drambase = hw_read32(DRAMAPI_FIELD(drambase));
	/* Base bits 31-16 are address bits 39-24, split here over two registers. A base of 0x01000003
	   gives 0 in F3x5C and 1 in F3x60, which is 4 GB. The start address is written before F3x58
	   sets the scrubber going. */
	pci_write(dev, 3, 0x5C, (drambase >> 16) << 24);
	pci_write(dev, 3, 0x60, drambase >> 24);
	pci_write(dev, 3, 0x48, 0);
	pci_write(dev, 3, 0x4C, 0);
	pci_write(dev, 3, 0x58, is_fam10() ? 0x06060601 : 0x00060601);

	scrubtest = hw_read32(DRAMAPI_FIELD(scrubtest));
	/* scrubbit is a bit number, turned into a mask here; the low byte of scrubtest is the register
	   to poll. */
	bit = 1u << (hw_read32(DRAMAPI_FIELD(scrubbit)) & 31);
	l0_printf("    scrub to high (%02X %08X)\n", scrubtest, bit);
	/* One full pass: the top bit of the scrub address rises, then falls
	 * when the scrubber wraps.  Only the controller's timeout bounds this.
	 */
	while (!(pci_read(dev, 3, scrubtest & 0xFF) & bit))
		;
	l0_printf("    scrub to low\n");
	while (pci_read(dev, 3, scrubtest & 0xFF) & bit)
		;
	l0_printf("    scrubbed\n");
	/* Replaces the setting used for the first pass, so it must wait until the address has wrapped. */
	pci_write(dev, 3, 0x58, is_fam10() ? 0x1010100C : 0x0010100C);
}

/* Gives the other cores the bootstrap core's memory limits, which it reads from the record. */
static void copy_top_of_memory(void)
{
	u32 hi2 = hw_read32(DRAMAPI_FIELD(topmem2hi));

	hw_wrmsr(MSR_TOP_MEM, ((u64)hw_read32(DRAMAPI_FIELD(topmemhi)) << 32) |
				      hw_read32(DRAMAPI_FIELD(topmemlo)));
	hw_wrmsr(MSR_TOP_MEM2,
		 ((u64)hi2 << 32) | hw_read32(DRAMAPI_FIELD(topmem2lo)));
	/* A zero high word means no memory above 4 GB, so TOP_MEM2 is switched off. The limit is
	   written before its enable bit. */
	if (hi2)
		msr_set(MSR_SYSCFG, SYSCFG_MTRRTOM2EN);
	else
		msr_clear(MSR_SYSCFG, SYSCFG_MTRRTOM2EN);
}

/* Makes DisDatMsk in NB_CFG agree with bit 5 of F2x110, whatever state both were in. */
static void erratum_264(u32 dev)
{
	u64 nbcfg = hw_rdmsr(MSR_NB_CFG);
	u32 datintlv;

	/* Register 0x110 is in the extended space, so the read needs this bit set. It is cleared again
	   afterwards even if it was set on entry. */
	if (!(nbcfg & NB_CFG_ENABLECF8EXTCFG))
		hw_wrmsr(MSR_NB_CFG, nbcfg | NB_CFG_ENABLECF8EXTCFG);
	datintlv = pci_read(dev, 2, 0x110) & (1u << 5);
	nbcfg = hw_rdmsr(MSR_NB_CFG) & ~NB_CFG_ENABLECF8EXTCFG;
	hw_wrmsr(MSR_NB_CFG, nbcfg);

	if (datintlv && (nbcfg & NB_CFG_DISDATMSK)) {
		l0_printf("  fam10 B* errata 264 DatIntLv set, DisDatMsk "
			  "already set\n");
	} else if (datintlv) {
		l0_printf(
			"  fam10 B* errata 264 DatIntLv set, set DisDatMsk\n");
		hw_wrmsr(MSR_NB_CFG, nbcfg | NB_CFG_DISDATMSK);
	} else if (nbcfg & NB_CFG_DISDATMSK) {
		l0_printf("  fam10 B* errata 264 DatIntLv not set, clear "
			  "DisDatMsk\n");
		hw_wrmsr(MSR_NB_CFG, nbcfg & ~NB_CFG_DISDATMSK);
	} else {
		l0_printf("  fam10 B* errata 264 DatIntLv not set, DisDatMsk "
			  "already clear\n");
	}
}

/* Tests the signature and changes one core's MSRs, plus F3x44 on its node. Several conditions can
   hold for one part; msr_set only adds bits, so overlapping fixes do not undo each other. */
static void apply_errata(u32 dev)
{
	u32 sig = cpuid_eax(1);
	u32 model = (sig >> 4) & 0xF, stepping = sig & 0xF;
	/* Signature 0x100F2A has model 2 and stepping 10, so it counts here; stepping 0 has its own
	   branches. */
	int b12 = model == 2 &&
		  (stepping == 1 || stepping == 2 || stepping == 10);
	int c0 = model == 4 && stepping == 0;

	if (is_revf()) {
		l0_printf("  famF errata 122\n");
		msr_set(MSR_HWCR, BIT(6));
		l0_printf("  famF errata 169 (supersedes 131)\n");
		hw_wrmsr(MSR_NB_CFG,
			 (hw_rdmsr(MSR_NB_CFG) & ~BIT(20)) | BIT(32));
	}
	/* All that follows is for family 10h, so its registers are not touched on other parts. */
	if (!is_fam10())
		return;

	msr_set(MSR_HWCR, BIT(24));
	pci_write(dev, 3, 0x44, pci_read(dev, 3, 0x44) | 0x0A001440);
	msr_set(MSR_DC_CFG, BIT(34) | BIT(35));
	l0_printf("  fam10 errata 261\n");
	msr_set(MSR_DC_CFG, BIT(24));
	if (model == 2)
		erratum_264(dev);
	if (model == 2 && stepping == 0) {
		l0_printf("  fam10 revB0 errata 254\n");
		msr_set(MSR_HWCR, BIT(3));
		msr_set(MSR_BU_CFG, BIT(1));
	}
	if (b12) {
		l0_printf("  fam10 revB12 errata 254\n");
		msr_set(MSR_BU_CFG, BIT(21));
	}
	if (b12 || c0) {
		l0_printf("  fam10 revB12C0 errata 298 (L2 evic)\n");
		msr_set(MSR_HWCR, BIT(3));
		msr_set(MSR_BU_CFG, BIT(1) | BIT(21));
	}
	if (model == 2 && stepping == 0) {
		l0_printf("  fam10 B0 errata 265\n");
		msr_set(MSR_LS_CFG, BIT(1));
	}
	if (model == 2 && stepping != 3) {
		l0_printf("  fam10 B012 errata 309\n");
		msr_set(MSR_BU_CFG, BIT(23));
	}
	if (model == 2 || c0)
		l0_printf("  fam10 B*C0 errata 326 (fix)\n");
	/* Done on all family 10h parts, while the message above appears for some of them. */
	msr_clear(MSR_DC_CFG, BIT(42) | BIT(43));
	l0_printf("  fam10 set BU_CFG2 bit 29, and clear bit 15\n");
	hw_wrmsr(MSR_BU_CFG2, (hw_rdmsr(MSR_BU_CFG2) | BIT(29)) & ~BIT(15));
}

/* Builds the name from the brand fields in CPUID 0x80000001, then overwrites the Xx in the
   template with the silicon revision. */
static void fam10_name(char *name, u32 ncores)
{
	u32 sig = cpuid_eax(1), ebx = cpuid_ebx(0x80000001);
	u32 page = (ebx >> 15) & 1, index = (ebx >> 11) & 0xF;
	u32 model = (ebx >> 4) & 0x7F, pkg = ebx >> 28;
	const char *cores, *tmpl;
	char *x;

	cores = ncores == 1   ? "Single"
		: ncores == 2 ? "Dual"
		: ncores == 4 ? "Quad"
			      : "Unkn";
	l0_printf("  fam10 index %d, page %d, model %d, package %d, cores %d\n",
		  index, page, model, pkg, ncores);
	/* Model 0 marks samples and test kits, so it is tested before index and package, which would
	   otherwise give them a product name. */
	if (page == 0 && model == 0)
		tmpl = "%s-Core AMD Engineering Sample (Xx)";
	else if (page == 1 && model == 0)
		tmpl = "%s-Core AMD Thermal Test Kit (Xx)";
	else if (index == 4 || pkg == 1)
		tmpl = "%s-Core AMD Opteron(tm) Processor 13 (Xx)";
	else if (index == 2 || index == 0)
		tmpl = "%s-Core AMD Opteron(tm) Processor 83 (Xx)";
	else if (index == 3 || index == 1)
		tmpl = "%s-Core AMD Opteron(tm) Processor 23 (Xx)";
	else
		tmpl = "AMD fam10 %s-Core model unknown (Xx)";
	l0_sprintf(name, tmpl, cores);
	/* Stops at the first capital X, so a template must not have one before the marker. */
	for (x = name; *x && *x != 'X'; x++)
		;
	if (*x) {
		/* Two model numbers share one letter: model 4, stepping 2 gives C2, and model 2, stepping
		   10 gives Ba. */
		x[0] = (char)('A' + (((sig >> 4) & 0xF) >> 1));
		x[1] = "0123456789abcdef"[sig & 0xF];
	}
}

static void revf_name(char *name)
{
	/* The brand is in bits 13-9; values without a case, such as 3, get the unknown name. */
	u32 brand = (cpuid_ebx(0x80000001) >> 9) & 0x1F;

	l0_printf("  famF brandid = %02X\n", brand);
	switch (brand) {
	case 0:
		l0_sprintf(name, "AMD Engineering Sample");
		break;
	case 1:
		l0_sprintf(name, "Dual-Core AMD Opteron(tm) Processor");
		break;
	case 2:
		l0_sprintf(name, "Mobile AMD Athlon(tm) 64 X2 Processor PP00+");
		break;
	case 4:
		l0_sprintf(name,
			   "AMD Athlon(tm) 64 X2 Dual Core Processor TT00+");
		break;
	case 5:
		l0_sprintf(name, "AMD Athlon(tm) 64 FX-ZZ Dual Core Processor");
		break;
	default:
		l0_sprintf(name, "AMD famF Processor model unknown %02X",
			   brand);
		break;
	}
}

static void older_name(char *name)
{
	u32 ebx = cpuid_ebx(0x80000001);
	u32 brand = (ebx >> 8) & 0xF, top = (ebx >> 6) & 3;
	const char *suffix = top == 2 ? "HE" : top == 3 ? "EE" : "";

	l0_printf("  pre-famF brandid = %X\n", brand);
	if (brand == 0)
		l0_sprintf(name, "AMD Engineering Sample");
	else if (brand == 3 || brand == 4)
		l0_sprintf(name, "AMD Opteron(tm) Processor %1d%02d %s",
			   brand == 3 ? 1 : 2, 2 * (ebx & 0x1F) + 38, suffix);
	else if (brand >= 10 && brand <= 13)
		l0_sprintf(name,
			   "Dual Core AMD Opteron(tm) Processor %1d%02d %s",
			   brand == 10	 ? top
			   : brand == 11 ? 1
					 : 2,
			   5 * (ebx & 0x3F) + 45, suffix);
	else
		l0_sprintf(name, "AMD pre-FamF Processor model unknown %02X",
			   brand);
}

static void write_name(u32 ncores)
{
	/* Six MSRs of eight bytes each. l0_sprintf does not know this size, so a name must stay within
	   47 characters plus the terminator; the longest now has 46. */
	char name[48];
	u32 i;

	/* Bytes behind the name go to the MSRs as well, so they must be zero. */
	for (i = 0; i < sizeof(name); i++)
		name[i] = 0;
	if (is_fam10())
		fam10_name(name, ncores);
	else if (is_revf())
		revf_name(name);
	else
		older_name(name);
	l0_printf("  name \"%s\"\n", name);
	for (i = 0; i < 6; i++) {
		const u8 *p = (const u8 *)name + 8 * i;
		/* The first character goes in the lowest byte: "Quad-Cor" becomes 0x726F432D64617551. */
		u32 lo = p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 |
			 (u32)p[3] << 24;
		u32 hi = p[4] | (u32)p[5] << 8 | (u32)p[6] << 16 |
			 (u32)p[7] << 24;

		hw_wrmsr(MSR_NAME_FIRST + i, ((u64)hi << 32) | lo);
	}
}

/* Programs the fixed ranges first, then the variable ones, and clears the I/O range registers
   last. */
static void set_memory_types(void)
{
	u32 i;

	/* The DRAM bits in the fixed-range registers can be changed only while the modify bit is set,
	   so it is raised before the loop and dropped after it. */
	msr_set(MSR_SYSCFG, SYSCFG_MTRRFIXDRAMEN | SYSCFG_MTRRFIXDRAMMODEN);
	for (i = 0; fixedMtrrAddr[i]; i++)
		hw_wrmsr(fixedMtrrAddr[i], 0x1E1E1E1E1E1E1E1EULL);
	hw_wrmsr(MSR_SYSCFG, (hw_rdmsr(MSR_SYSCFG) & ~SYSCFG_MTRRFIXDRAMMODEN) |
				     SYSCFG_MTRRVARDRAMEN);
	/* Empties all eight base and mask pairs, so no earlier range stays in force beside the one set
	   below. */
	for (i = MSR_MTRR_BASE0; i <= 0x20F; i++)
		hw_wrmsr(i, 0);
	hw_wrmsr(MSR_MTRR_DEF, 0xC00);
	hw_wrmsr(MSR_MTRR_BASE0, 6);
	hw_wrmsr(MSR_MTRR_MASK0,
		 is_fam10() ? 0x0000FFFFFFFFF800ULL : 0x000000FFFFFFF800ULL);
	for (i = MSR_IORR_FIRST; i <= MSR_IORR_LAST; i++)
		hw_wrmsr(i, 0);
}

/* Memory above 4 GB is reached through one 2 MB page of PAE paging whose
 * frame is moved along; the top 2 MB (applet, mailbox) stay identity-mapped. */
static void clear_high_memory(u32 highmb)
{
	u32 m;

	l0_printf("  high mb: 4096-%d\n", highmb);
	/* Four directories cover the 4 GB of addresses. The entries left unwritten are expected to be
	   zero, which the low-memory clear has seen to; a stale one would map a random frame. */
	hw_write64(PDPT_ADDR + 0, 0x2001);
	hw_write64(PDPT_ADDR + 8, 0x3001);
	hw_write64(PDPT_ADDR + 16, 0x4001);
	hw_write64(PDPT_ADDR + 24, 0x5001);
	/* Keeps the tables and address 0 reachable at their own addresses once paging is on. */
	hw_write64(PD0_ADDR + 0, 0x83);
	hw_write64(WINDOW_ENTRY, 0x200083);
	hw_write64(PD3_ADDR + 0xFF8, 0xFFE00083);
	hw_write_cr3(PDPT_ADDR);
	/* If memory above 4 GB wraps onto low memory, the clear wipes this word, and the test after
	   the loop sees it. */
	hw_write32(0, WRAP_SENTINEL);
	/* CR3 and PAE must be in place before paging goes on, or the tables would be read in the wrong
	   format. */
	hw_write_cr4(hw_read_cr4() | CR4_PAE);
	hw_write_cr0(hw_read_cr0() | CR0_PG);

	for (m = 4096; m < highmb; m += 2) {
		u32 lo = hw_read32(WINDOW_ENTRY);

		if ((m & 1023) == 0)
			l0_printf("  zeroing pages at gb %d\n", m >> 10);
		/* The low 21 bits keep the page flags. The shift drops address bits above 31, and the next
		   write supplies them: m = 5122 gives 0x40200083 and 1, the frame at 0x140200000. */
		hw_write32(WINDOW_ENTRY, (lo & 0x1FFFFF) | (m << 20));
		hw_write32(WINDOW_ENTRY + 4, m >> 12);
		/* Without this the processor could go on using the old translation and clear the previous
		   frame again. */
		hw_invlpg(WINDOW_VADDR);
		xmm_clear_2mb(WINDOW_VADDR);
	}

	/* Paging goes off before PAE, since the tables are valid in PAE format alone. */
	hw_write_cr0(hw_read_cr0() & ~CR0_PG);
	hw_write_cr4(hw_read_cr4() & ~CR4_PAE);

	if (hw_read32(0) != WRAP_SENTINEL) {
		/* A quit the controller never answers: it times the node out
		 * and resets it. */
		l0_printf("%s\n", "MemWrap!");
		/* The data word must be there before the request that makes the controller look at it. */
		hw_write32(SYNCAPI_DATA, 0xDEAD0000);
		hw_write32(SYNCAPI_CMDSTS,
			   SYNCAPI_REQUEST | SYNCAPI_REQ_QUIT | 0x185);
		while (hw_read32(SYNCAPI_CMDSTS) ==
		       (SYNCAPI_REQUEST | SYNCAPI_REQ_QUIT | 0x185))
			;
	}
	/* Removes the sentinel, so address 0 ends up cleared like the rest. */
	hw_write32(0, 0);
}

/* Clears from address 0 to TOP_MEM in 2 MB steps, then from 4 GB to TOP_MEM2 if that range is
   enabled. It destroys what low memory held. */
static void clear_all_memory(void)
{
	u64 topmem2 = hw_rdmsr(MSR_TOP_MEM2);
	u32 lowmb = (u32)(hw_rdmsr(MSR_TOP_MEM) >> 20);
	u32 highmb = (u32)(topmem2 >> 20);
	u32 m;

	l0_printf("  clear_all_memory\n");
	caching_on();
	/* The SSE instructions in xmm_clear_2mb fault unless this bit is set. */
	hw_write_cr4(hw_read_cr4() | CR4_OSFXSR);

	l0_printf("  low mb: 0-%d\n", lowmb);
	for (m = 0; m < lowmb; m += 2) {
		/* True once per gigabyte, as m counts megabytes. */
		if ((m & 1023) == 0)
			l0_printf("  zeroing gb %d\n", m >> 10);
		xmm_clear_2mb(m << 20);
	}
	if ((hw_rdmsr(MSR_SYSCFG) & SYSCFG_MTRRTOM2EN) && highmb > 4096)
		clear_high_memory(highmb);

	hw_write_cr4(hw_read_cr4() & ~CR4_OSFXSR);
	caching_off();
}

int main(u32 *dataIn)
{
	u32 data = *dataIn;
	u32 apic, ncores, package, core, gcore, dev;
	int bsp;

	l0_printf("ramquell applet startup\n");
	apic = cpuid_ebx(1) >> 24;
	/* CPUID reports the core count less one. */
	ncores = (cpuid_ecx(0x80000008) & 0xFF) + 1;
	/* The core-id tables stop at eight cores per package. */
	if (ncores > 8)
		ncores = 8;
	package = apic >> coreidbits[ncores];
	/* With four cores, APIC id 6 is package 1, core 2, and gcore 6. With three cores the same id
	   gives gcore 5, because gcore leaves no gaps. */
	core = apic & coreidmask[ncores];
	gcore = package * ncores + core;
	/* The northbridge of package n is PCI device 0x18 + n. */
	dev = 0x18 + package;
	bsp = (hw_rdmsr(MSR_APIC_BASE) & BIT(8)) != 0;

	/* This comes before setup_scrubbers because that reads the record even on the bootstrap core. */
	if (bsp)
		record_dram_setup(dev);
	if (core == 0)
		setup_scrubbers(dev);
	if (!bsp)
		copy_top_of_memory();
	apply_errata(dev);
	write_name(ncores);
	set_memory_types();

	if (is_fam10()) {
		caching_on();
		l0_printf("  testing memory with RandomAccess test\n");
		/* The first core passes 1024 and the others 4; a nonzero result ends the applet at once
		   with 11. */
		if (randomaccess_test(gcore == 0 ? 1024 : 4))
			return 11;
		caching_off();
	}

	/* Needs bit 11 of the caller's word, which was read on entry, before any memory is cleared. */
	if (core == 0 && (data & COLDSTART_CLEAR) && !is_fam10())
		clear_all_memory();

	l0_printf("ramquell completed\n");
	return 0;
}
