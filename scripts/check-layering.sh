#!/usr/bin/env bash
# Checks every include and every link of a built tree against
# scripts/layering.rules, and the rules against the kinds of their units.
#
#   scripts/check-layering.sh [BUILD_DIR]     (default build/default)
#   scripts/check-layering.sh --self-test     (the checker's own cases; no build)
#
# The rules first: every unit has a kind, and the kinds say which edges may
# exist at all (system code reaches the platform only through contracts, a
# stand-in reaches system code only through contracts, a contract reaches only
# contracts, and nothing but the harness reaches the harness). An allow line
# that breaks that fails the check before any edge is read, and so does one
# that lets a system unit reach both the kernel interface and the user seam.
#
# Then the edges. Includes: ninja's dependency log says which files each
# object read and compile_commands.json its include path; each of our files
# named there is read for its #include lines, and each include is resolved the
# way the compiler did it. Links: CMake's file API (the codemodel-v2 reply in
# the build directory; the top-level CMakeLists.txt asks for it, and this
# script asks and re-runs cmake when it is missing) says what each target
# links, and each link is checked like an include between the two targets'
# units. Test code has a rule of its own (see scripts/layering.rules).
# The tree must be built first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} == --self-test ]]; then
  exec python3 - --self-test "$root" "" "$root/scripts/layering.rules" <<<"$(sed -n '/^#### python$/,$p' "$0" | tail -n +2)"
fi
build=$(cd "${1:-$root/build/default}" && pwd)
[[ -f $build/build.ninja && -f $build/compile_commands.json ]] ||
  { echo "check-layering: $build is not a configured build" >&2; exit 2; }
api=$build/.cmake/api/v1
if ! compgen -G "$api/reply/codemodel-v2-*.json" >/dev/null; then
  mkdir -p "$api/query"
  touch "$api/query/codemodel-v2"
  cmake "$build" >/dev/null
fi
ninja -C "$build" -t deps >"$build/.layering-deps"
exec python3 - --check "$root" "$build" "$root/scripts/layering.rules" <<<"$(sed -n '/^#### python$/,$p' "$0" | tail -n +2)"
#### python
import glob, json, os, re, shlex, sys
from collections import Counter, defaultdict

mode, root, build, rules_path = sys.argv[1:5]

KINDS = ('contract', 'platform', 'system', 'harness')


def kind_forbids(ka, kb):
    """Why code of kind ka may never depend on code of kind kb, or None."""
    if ka == 'harness':
        return None
    if kb == 'harness':
        return 'nothing but the harness reaches the harness'
    if ka == 'contract' and kb != 'contract':
        return 'a contract reaches only contracts'
    if ka == 'system' and kb == 'platform':
        return 'system code reaches the platform only through contracts'
    if ka == 'platform' and kb == 'system':
        return 'a stand-in reaches system code only through contracts'
    return None


def is_within(rel, prefix):
    return rel == prefix or rel.startswith(prefix + '/')


class Rules:
    """scripts/layering.rules, read and checked against the kinds."""

    def __init__(self, text, name):
        self.name = name
        self.errors = []
        self.units = {}                 # path prefix -> unit
        self.kinds = {}                 # unit -> kind
        self.allow = defaultdict(set)
        self.tests = defaultdict(set)
        self.exports = defaultdict(list)
        self.provides = {}              # target -> contract
        self.apart = []
        self.exempt = {}                # (from unit or path, to unit) -> reason
        self.code_dirs = []
        lines = []
        for n, line in enumerate(text.splitlines(), 1):
            words = line.split('#', 1)[0].split()
            if not words:
                continue
            what, args = words[0], words[1:]
            where = f'{name}:{n}'
            lines.append((where, what, args))
            if what == 'unit' and len(args) >= 3:
                if args[1] not in KINDS:
                    self.err(f'{where}: unit {args[0]} has no kind "{args[1]}"')
                self.kinds[args[0]] = args[1]
                for p in args[2:]:
                    self.units[p.rstrip('/')] = args[0]
            elif what in ('allow', 'tests') and args:
                getattr(self, what)[args[0]].update(args[1:])
            elif what == 'export' and len(args) >= 2:
                self.exports[args[0]] += [p.rstrip('/') for p in args[1:]]
            elif what == 'provide' and len(args) >= 2:
                for t in args[1:]:
                    self.provides[t] = args[0]
            elif what == 'apart' and len(args) == 2:
                self.apart.append(tuple(args))
            elif what == 'exempt' and len(args) >= 3:
                self.exempt[(args[0].rstrip('/'), args[1])] = ' '.join(args[2:])
            elif what == 'code' and len(args) == 1:
                self.code_dirs.append(args[0].rstrip('/') + '/')
            else:
                self.err(f'{where}: cannot read "{line.strip()}"')
        for where, what, args in lines:
            self.check_line(where, what, args)
        self.check_apart()
        self.check_cycles()

    def err(self, text):
        self.errors.append(text)

    def known(self, where, u):
        if u not in self.kinds:
            self.err(f'{where}: names unknown unit {u}')
            return False
        return True

    def check_line(self, where, what, args):
        if what == 'allow':
            if not self.known(where, args[0]):
                return
            for v in args[1:]:
                if self.known(where, v):
                    why = kind_forbids(self.kinds[args[0]], self.kinds[v])
                    if why:
                        self.err(f'{where}: allow {args[0]} ({self.kinds[args[0]]}) '
                                 f'{v} ({self.kinds[v]}): {why}')
        elif what == 'tests':
            for v in args:
                self.known(where, v)
        elif what == 'export':
            if self.known(where, args[0]) and self.kinds[args[0]] != 'harness':
                self.err(f'{where}: only a harness unit exports parts of itself')
            for p in args[1:]:
                if self.unit_of(p) != args[0]:
                    self.err(f'{where}: {p} is not part of {args[0]}')
        elif what == 'provide':
            if self.known(where, args[0]) and self.kinds[args[0]] != 'contract':
                self.err(f'{where}: {args[0]} is not a contract')
        elif what == 'apart':
            for u in args:
                if self.known(where, u) and self.kinds[u] != 'contract':
                    self.err(f'{where}: {u} is not a contract')
        elif what == 'exempt':
            if '/' not in args[0]:
                self.known(where, args[0])
            self.known(where, args[1])

    def reach(self, u):
        """The contracts code of u may use, directly or through contracts."""
        seen, todo = set(), [v for v in self.allow[u] if self.kinds.get(v) == 'contract']
        while todo:
            v = todo.pop()
            if v not in seen:
                seen.add(v)
                todo += [w for w in self.allow[v] if self.kinds.get(w) == 'contract']
        return seen

    def check_apart(self):
        for u, k in sorted(self.kinds.items()):
            if k != 'system':
                continue
            r = self.reach(u)
            for a, b in self.apart:
                if a in r and b in r:
                    self.err(f'{u} reaches both {a} and {b}: code runs in the '
                             'kernel or in user space, so it is two units')

    def check_cycles(self):
        state = {}

        def visit(u, path):
            state[u] = 'open'
            for v in sorted(self.allow[u]):
                if state.get(v) == 'open':
                    self.err('cycle in the allowed edges: ' + ' -> '.join(path + [u, v]))
                elif v not in state:
                    visit(v, path + [u])
            state[u] = 'done'
        for u in sorted(self.kinds):
            if u not in state:
                visit(u, [])

    def unit_of(self, rel):
        parts = rel.split('/')
        for i in range(len(parts), 0, -1):
            u = self.units.get('/'.join(parts[:i]))
            if u:
                return u
        return None

    def is_test(self, rel):
        # A tests/ directory that is production code may hold test sources of its own.
        for d in self.code_dirs:
            if rel.startswith(d):
                rel = rel[len(d):]
                break
        return '/tests/' in '/' + rel

    def exported(self, u, rel):
        return any(is_within(rel, p) for p in self.exports[u])


class Checker:
    """Edges between files or targets, each judged by the rules."""

    def __init__(self, rules):
        self.r = rules
        self.errors = []
        self.used_exempt = set()
        self.count = Counter()

    def edge(self, how, where, src, dst, src_test, dst_test, dst_target=None):
        """One edge: src and dst are paths from the root (a file, or the file
        that defines a target); how is "include" or "link"."""
        r = self.r
        self.count[how] += 1
        us, ud = r.unit_of(src), r.unit_of(dst)
        for f, u in ((src, us), (dst, ud)):
            if u is None:
                self.errors.append(f'{f}: no unit in scripts/layering.rules holds it')
        if us is None or ud is None:
            return
        if dst_test and not src_test:
            self.errors.append(f'{where}: production code reaches test code ({dst})')
            return
        if us == ud:
            return
        whys = []
        if how == 'include' and where.split(': #include ', 1)[-1].startswith('..'):
            whys.append(f'relative include into {ud}; link its target instead')
        whys.append(self.judge(how, us, ud, dst, src_test, dst_test, dst_target))
        for why in filter(None, whys):
            for (frm, to) in self.r.exempt:
                if to == ud and (frm == us if '/' not in frm else is_within(src, frm)):
                    self.used_exempt.add((frm, to))
                    break
            else:
                self.errors.append(f'{where}: {why}')

    def judge(self, how, us, ud, dst, src_test, dst_test, dst_target):
        """Why code of us may not use dst (of ud), or None."""
        r = self.r
        if r.kinds[ud] == 'harness' and r.exported(ud, dst):
            if ud in r.allow[us] or src_test:
                return None
        elif r.kinds[ud] == 'harness':
            return f'reaches into {ud} past its libraries ({dst})'
        if dst_test:
            if src_test and ud in r.tests[us]:
                return None
            return (f'test code of {us} reaches test code of {ud} ({dst}); '
                    'name it in a tests line or share it as a harness library')
        if ud in r.allow[us]:
            return None
        if dst_target and r.provides.get(dst_target) in r.allow[us]:
            return None             # the platform library a contract is linked as
        if src_test and (ud in r.tests[us] or r.kinds[ud] in ('contract', 'platform')):
            return None
        who = f'test code of {us}' if src_test else f'{us} ({r.kinds[us]})'
        return f'{who} may not {how} {ud} ({r.kinds[ud]})'

    def finish(self):
        for pair, reason in sorted(self.r.exempt.items()):
            if pair in self.used_exempt:
                print(f'check-layering: exempt {pair[0]} -> {pair[1]}: {reason}')
            else:
                self.errors.append(f'exempt {pair[0]} -> {pair[1]} is no longer needed; '
                                   'remove the line')
        return self.errors


# ---- contract targets are defined in one place ----
def contract_definitions(rules):
    errors, home = [], 'cmake/Contracts.cmake'
    defined = {}
    add_re = re.compile(r'add_library\s*\(\s*([A-Za-z0-9_]+)\s+INTERFACE\b')
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames if not d.startswith('.') and
                       not (rel_dir == '.' and d == 'build')]
        for f in filenames:
            if f == 'CMakeLists.txt' or f.endswith('.cmake'):
                rel = os.path.normpath(os.path.join(rel_dir, f))
                for m in add_re.finditer(open(os.path.join(root, rel)).read()):
                    defined[m.group(1)] = rel
    for u, k in sorted(rules.kinds.items()):
        if k == 'contract' and defined.get(u) != home:
            where = f'in {defined[u]}' if u in defined else 'nowhere'
            errors.append(f'contract {u} is defined {where}, not in {home}')
    for t, f in sorted(defined.items()):
        if f == home and rules.kinds.get(t) != 'contract':
            errors.append(f'{home} defines {t}, which is no contract unit')
    # The file API leaves out interface targets, so what a contract links is
    # read here: only other contracts.
    text = re.sub(r'#.*', '', open(os.path.join(root, home)).read())
    for m in re.finditer(r'target_link_libraries\s*\(\s*(\w+)([^)]*)\)', text):
        for v in m.group(2).split():
            if v not in ('INTERFACE', 'PUBLIC', 'PRIVATE') and rules.kinds.get(v) != 'contract':
                errors.append(f'{home}: contract {m.group(1)} links {v}: a contract reaches only contracts')
    return errors


# ---- includes: what the build read ----
def ours(path):
    path = os.path.normpath(path if os.path.isabs(path) else os.path.join(build, path))
    if not path.startswith(root + '/') or path.startswith(build + '/'):
        return None
    rel = path[len(root) + 1:]
    return None if rel.startswith('build/') else rel


def include_edges():
    include_path = {}   # object -> [include dirs]
    for cmd in json.load(open(os.path.join(build, 'compile_commands.json'))):
        args = cmd.get('arguments') or shlex.split(cmd['command'])
        dirs, out, i = [], cmd.get('output'), 0
        while i < len(args):
            a = args[i]
            if a == '-o':
                out = args[i + 1]
            for flag in ('-I', '-isystem', '-iquote'):
                if a == flag:
                    dirs.append(args[i + 1])
                    i += 1
                elif a.startswith(flag) and len(a) > len(flag):
                    dirs.append(a[len(flag):])
            i += 1
        out = os.path.normpath(os.path.join(cmd['directory'], out))
        include_path[out] = [os.path.normpath(os.path.join(cmd['directory'], d)) for d in dirs]

    read = defaultdict(list)   # object -> our files it read
    obj = None
    for line in open(os.path.join(build, '.layering-deps')):
        if not line.startswith(' '):
            m = re.match(r'(.*?): #deps', line)
            obj = os.path.normpath(os.path.join(build, m.group(1))) if m else None
        elif obj and line.strip():
            rel = ours(line.strip())
            if rel:
                read[obj].append(rel)

    include_re = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
    includes_of = {}

    def includes(rel):
        if rel not in includes_of:
            found = []
            with open(os.path.join(root, rel), errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = include_re.match(line)
                    if m:
                        found.append((n, m.group(1), m.group(2)))
            includes_of[rel] = found
        return includes_of[rel]

    edges = set()
    for obj, files in read.items():
        if obj not in include_path:
            continue
        seen = set(files)
        for rel in files:
            for n, kind, name in includes(rel):
                tries = [os.path.join(root, os.path.dirname(rel), name)] if kind == '"' else []
                tries += [os.path.join(d, name) for d in include_path[obj]]
                for t in tries:
                    t = os.path.normpath(t)
                    if os.path.isfile(t):
                        to = ours(t)
                        if to and to in seen:
                            edges.add((rel, n, to, name))
                        break
    return sorted(edges), len(read)


# ---- links: CMake's file API ----
def link_edges(rules):
    reply = os.path.join(build, '.cmake/api/v1/reply')
    index = sorted(glob.glob(os.path.join(reply, 'index-*.json')))[-1]
    cm_file = next(o['jsonFile'] for o in json.load(open(index))['objects']
                   if o['kind'] == 'codemodel' and o['version']['major'] == 2)
    cm = json.load(open(os.path.join(reply, cm_file)))
    targets = {}
    for t in cm['configurations'][0]['targets']:
        d = json.load(open(os.path.join(reply, t['jsonFile'])))
        if d['type'] == 'UTILITY':
            continue
        g = d.get('backtraceGraph', {'nodes': [], 'files': [], 'commands': []})
        srcs = [s['path'] for s in d.get('sources', []) if not s.get('isGenerated')]
        srcs = [p for p in srcs if not os.path.isabs(p) or p.startswith(root + '/')]
        srcs = [os.path.relpath(p, root) if os.path.isabs(p) else p for p in srcs]
        srcs = [p for p in srcs if ours(os.path.join(root, p))]
        defined = d['paths']['source']
        # The target's unit is where most of its sources are (a library's
        # interface sources may join them), its test code when all of those are
        # test sources; a target without sources is its directory's.
        by_unit = Counter(rules.unit_of(p) for p in srcs)
        unit = by_unit.most_common(1)[0][0] if by_unit else rules.unit_of(defined)
        own = [p for p in srcs if rules.unit_of(p) == unit]
        here = own[0] if own else defined
        deps = {}
        for dep in d.get('dependencies', []):
            node = g['nodes'][dep['backtrace']] if 'backtrace' in dep else {}
            cmd = g['commands'][node['command']] if 'command' in node else ''
            if cmd != 'target_link_libraries':
                continue    # add_dependencies: a program it runs, not links
            deps[dep['id']] = f"{g['files'][node['file']]}:{node['line']}"
        targets[d['id']] = dict(name=d['name'], here=here, deps=deps, unit=unit, own=bool(own), defined=defined,
                                test=bool(own) and all(rules.is_test(p) for p in own))
    # A program made only of object libraries (a test's node host) is what
    # the most particular of those defined beside it is: harness, then test
    # code, then the directory's unit.
    for t in targets.values():
        if t['own']:
            continue
        parts = [targets[d] for d in t['deps'] if d in targets and targets[d]['defined'] == t['defined']]
        for p in sorted(parts, key=lambda p: (rules.kinds.get(p['unit']) != 'harness', not p['test'])):
            if rules.kinds.get(p['unit']) == 'harness' or p['test']:
                t.update(unit=p['unit'], here=p['here'], test=p['test'])
            break
    # The file API lists every target a target links, through other targets
    # too; the edges that count are the ones no other listed target explains.
    edges = []
    for tid, t in targets.items():
        deps = {d: w for d, w in t['deps'].items() if d in targets}
        for d, where in sorted(deps.items()):
            if any(d in targets[e]['deps'] for e in deps if e != d):
                continue
            edges.append((t, targets[d], where))
    return edges, targets


def check():
    rules = Rules(open(rules_path).read(), os.path.relpath(rules_path, root))
    errors = list(rules.errors)
    if errors:
        return errors, None
    errors += contract_definitions(rules)
    c = Checker(rules)
    incs, objects = include_edges()
    for src, n, dst, name in incs:
        c.edge('include', f'{src}:{n}: #include {name}', src, dst,
               rules.is_test(src), rules.is_test(dst))
    links, targets = link_edges(rules)
    ntargets = len(targets)
    kind_of = {t['name']: rules.kinds.get(t['unit']) for t in targets.values()}
    for name, contract in sorted(rules.provides.items()):
        if kind_of.get(name) != 'platform':
            errors.append(f'provide {contract} {name}: {name} is no target of a platform unit')
    for t, d, where in links:
        c.edge('link', f'{where}: {t["name"]} links {d["name"]}', t['here'], d['here'],
               t['test'], d['test'], d['name'])
    errors += c.finish()
    return errors, (f'{c.count["include"]} includes in {objects} objects and '
                    f'{c.count["link"]} links of {ntargets} targets follow scripts/layering.rules '
                    f'({len(rules.kinds)} units)')


# ---- the checker's own cases ----
def self_test():
    base = open(rules_path).read()
    failures = []

    def rules_case(name, extra, expect):
        r = Rules(base + '\n' + extra + '\n', 'layering.rules+case')
        got = '\n'.join(r.errors)
        if expect is None and r.errors:
            failures.append(f'{name}: expected no error, got:\n{got}')
        elif expect is not None and not re.search(expect, got):
            failures.append(f'{name}: expected an error matching "{expect}", got:\n{got or "none"}')

    # The rules as written pass, and a line that breaks a kind rule fails them.
    rules_case('the rules as written', '', None)
    rules_case('system to platform', 'allow ryk nodekernel',
               r'allow ryk \(system\) nodekernel \(platform\): system code reaches the platform only')
    rules_case('platform to system', 'allow jobfs kanto', r'a stand-in reaches system code only')
    rules_case('contract to platform', 'allow ryk_abi sysroot', r'a contract reaches only contracts')
    rules_case('system to harness', 'allow zlinit sim', r'nothing but the harness reaches the harness')
    rules_case('platform to harness', 'allow jobfs testsupport', r'nothing but the harness')
    rules_case('kernel and user seam in one unit', 'allow vdx nk_kernel_api',
               r'vdx reaches both nk_kernel_api and sysroot_api')
    rules_case('through a contract too', 'allow vdx vdxsib_api',
               r'vdx reaches both nk_kernel_api and sysroot_api')
    rules_case('a cycle', 'allow lz zlinit', r'cycle in the allowed edges')
    rules_case('unknown kind', 'unit odd sideways odd/', r'has no kind "sideways"')
    rules_case('unknown unit', 'allow ryk nosuch', r'unknown unit nosuch')
    rules_case('export outside the unit', 'export sim ryk/lib', r'ryk/lib is not part of sim')
    rules_case('export of a system unit', 'export ryk ryk/lib', r'only a harness unit exports')

    # Edges, as the build would give them.
    r = Rules(base, 'layering.rules')
    cases = [
        # (what, how, src, dst, target linked, error expected)
        ('system includes its contract', 'include', 'ryk/rykd/rykd.c',
         'platform/kernel/include/linux/module.h', None, None),
        ('system includes a stand-in', 'include', 'ryk/rykd/rykd.c',
         'platform/kernel/control/nk/modules.h', None, r'ryk \(system\) may not include nk_control'),
        ('system links the seam library', 'link', 'kanto/kanto.cpp',
         'platform/sysroot/sysroot.cpp', 'sysroot', None),
        ('the applets link the simulated machine', 'link', 'L0/applets/lib/l0_printf.c',
         'platform/l0/cpu/machine.cpp', 'l0_cpu', r'applets \(system\) may not link l0_cpu'),
        ('kernel vdx includes the user seam', 'include', 'vdx/kernel/vdxproc/ssi_proc.c',
         'platform/sysroot/include/sysroot/sysroot.h', None, r'vdx_kernel \(system\) may not'),
        ('user vdx includes the kernel API', 'include', 'vdx/lib/wlxctl.cpp',
         'platform/kernel/include/linux/types.h', None, r'vdx \(system\) may not'),
        ('kernel vdx includes the shared records', 'include', 'vdx/kernel/vdxproc/ssi_proc.c',
         'vdx/lib/include/vdx/rm_config.h', None, None),
        ('kernel vdx includes the user library', 'include', 'vdx/kernel/vdxproc/ssi_proc.c',
         'vdx/lib/include/vdx/ssiproc.h', None, r'vdx_kernel \(system\) may not include vdx'),
        ('a stand-in test hosts on the machine launcher', 'include',
         'platform/jobfs/tests/jobfs_test.cpp', 'sim/machine.h', None, None),
        ('a stand-in test reaches into the node host', 'include',
         'platform/jobfs/tests/jobfs_test.cpp', 'sim/nodehost/devserver.h', None,
         r'reaches into sim past its libraries'),
        ('a test uses the shared test support', 'include', 'ryk/tools/tests/testnode.h',
         'sim/tests/support/one_node.h', None, None),
        ('a test uses another unit\'s tests', 'include', 'kanto/tests/kanto_test.cpp',
         'ryk/tools/tests/testnode.h', None, r'reaches test code of ryktools'),
        ('production code uses test code', 'include', 'kanto/kanto.cpp',
         'kanto/tests/fixture.h', None, r'production code reaches test code'),
        ('a system test hosts on a stand-in', 'link', 'ryk/rykd/tests/rykd_test.cpp',
         'platform/kernel/src/module.cpp', 'nodekernel', None),
        ('a stand-in test uses system code it does not name', 'link',
         'platform/jobfs/tests/jobfs_test.cpp', 'zorl/lib/lz.cpp', 'lz', r'test code of jobfs may not link lz'),
        ('the harness reaches anything it names', 'link', 'sim/nodehost.cpp', 'ryk/rykd/rykd.c', 'ryk', None),
    ]
    for what, how, src, dst, target, expect in cases:
        c = Checker(r)
        where = f'{src}:1: #include x' if how == 'include' else f'{src}: links'
        c.edge(how, where, src, dst, r.is_test(src), r.is_test(dst), target)
        got = '\n'.join(c.errors)
        if expect is None and c.errors:
            failures.append(f'{what}: expected no error, got:\n{got}')
        elif expect is not None and not re.search(expect, got):
            failures.append(f'{what}: expected an error matching "{expect}", got:\n{got or "none"}')
    for f in failures:
        print('check-layering self-test: ' + f, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f'check-layering self-test: all cases pass')


if mode == '--self-test':
    self_test()
    sys.exit(0)
errors, summary = check()
if errors:
    for e in dict.fromkeys(errors):
        print('check-layering: ' + e, file=sys.stderr)
    sys.exit(1)
print('check-layering: ' + summary)
