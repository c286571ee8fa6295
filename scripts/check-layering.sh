#!/usr/bin/env bash
# Checks every include of a built tree against scripts/layering.rules.
#
#   scripts/check-layering.sh [BUILD_DIR]     (default build/default)
#
# The build's own records say what each object was compiled from: ninja's
# dependency log (every file a translation unit read) and compile_commands.json
# (its include path). Each of our files those name is read for its #include
# lines, and each include is resolved the way the compiler did (the including
# file's directory for "", then the -I path), so every edge checked is one
# file naming another. Fails on an include that crosses a unit's edge without
# an allow line, on production code including test sources, on a relative
# include that leaves its unit, on a file no unit holds, and on a cycle among
# the units. The tree must be built first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
[[ -f $build/build.ninja && -f $build/compile_commands.json ]] ||
  { echo "check-layering: $build is not a configured build" >&2; exit 2; }
ninja -C "$build" -t deps >"$build/.layering-deps"
exec python3 - "$root" "$build" "$root/scripts/layering.rules" <<'EOF'
import json, os, re, shlex, sys
from collections import defaultdict

root, build, rules_path = sys.argv[1:4]
errors = []

# ---- the rules ----
units = {}          # prefix -> unit
kinds = {}          # unit -> kind
allow = defaultdict(set)
exempt = {}         # (from, to) -> reason
code_dirs = []
for n, line in enumerate(open(rules_path), 1):
    words = line.split('#', 1)[0].split()
    if not words:
        continue
    what, args = words[0], words[1:]
    if what == 'unit' and len(args) >= 3:
        kinds[args[0]] = args[1]
        for p in args[2:]:
            units[p.rstrip('/')] = args[0]
    elif what == 'allow' and args:
        allow[args[0]].update(args[1:])
    elif what == 'exempt' and len(args) >= 2:
        exempt[(args[0], args[1])] = ' '.join(args[2:])
    elif what == 'code' and len(args) == 1:
        code_dirs.append(args[0].rstrip('/') + '/')
    else:
        sys.exit(f'{rules_path}:{n}: cannot read "{line.strip()}"')
for u, targets in allow.items():
    for t in targets | {u}:
        if t not in kinds:
            sys.exit(f'{rules_path}: allow names unknown unit {t}')

def unit_of(rel):
    parts = rel.split('/')
    for i in range(len(parts), 0, -1):
        u = units.get('/'.join(parts[:i]))
        if u:
            return u
    return None

def is_test(rel):
    # A tests/ directory that is production code may hold test sources of its own.
    for d in code_dirs:
        if rel.startswith(d):
            rel = rel[len(d):]
            break
    return '/tests/' in '/' + rel

# ---- what the build read ----
def ours(path):
    path = os.path.normpath(path if os.path.isabs(path) else os.path.join(build, path))
    if not path.startswith(root + '/') or path.startswith(build + '/'):
        return None
    rel = path[len(root) + 1:]
    return None if rel.startswith('build/') else rel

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
                dirs.append(args[i + 1]); i += 1
            elif a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):])
        i += 1
    out = os.path.normpath(os.path.join(cmd['directory'], out))
    include_path[out] = [os.path.normpath(os.path.join(cmd['directory'], d)) for d in dirs]

units_read = defaultdict(list)   # object -> our files it read
obj = None
for line in open(os.path.join(build, '.layering-deps')):
    if not line.startswith(' '):
        m = re.match(r'(.*?): #deps', line)
        obj = os.path.normpath(os.path.join(build, m.group(1))) if m else None
    elif obj and line.strip():
        rel = ours(line.strip())
        if rel:
            units_read[obj].append(rel)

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

# ---- every edge: one of our files naming another ----
edges = {}   # (from file, line, to file, spelled) -> True
for obj, files in units_read.items():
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
                        edges[(rel, n, to, name)] = True
                    break

# ---- the check ----
used_exempt = set()
for (src, n, dst, name) in sorted(edges):
    us, ud = unit_of(src), unit_of(dst)
    where = f'{src}:{n}: #include {name}'
    for f, u in ((src, us), (dst, ud)):
        if u is None:
            errors.append(f'{f}: no unit in scripts/layering.rules holds it')
    if us is None or ud is None or is_test(src):
        continue
    if is_test(dst):
        errors.append(f'{where}: production code includes test sources ({dst})')
        continue
    if us == ud:
        continue
    if name.startswith('..'):
        errors.append(f'{where}: relative include into {ud}; link its target instead')
    if ud in allow[us]:
        continue
    if (us, ud) in exempt:
        used_exempt.add((us, ud))
    else:
        errors.append(f'{where}: {us} ({kinds[us]}) may not include {ud} ({kinds[ud]})')

for pair, reason in sorted(exempt.items()):
    if pair in used_exempt:
        print(f'check-layering: exempt {pair[0]} -> {pair[1]}: {reason}')
    else:
        errors.append(f'exempt {pair[0]} -> {pair[1]} is no longer needed; remove the line')

# No cycle among the allowed edges (and so none among the real ones).
state = {}
def visit(u, path):
    state[u] = 'open'
    for v in sorted(allow[u]):
        if state.get(v) == 'open':
            errors.append('cycle in the allowed edges: ' + ' -> '.join(path + [u, v]))
        elif v not in state:
            visit(v, path + [u])
    state[u] = 'done'
for u in sorted(kinds):
    if u not in state:
        visit(u, [])

if errors:
    for e in dict.fromkeys(errors):
        print('check-layering: ' + e, file=sys.stderr)
    sys.exit(1)
print(f'check-layering: {len(edges)} includes in {len(units_read)} objects follow '
      f'scripts/layering.rules ({len(kinds)} units)')
EOF
