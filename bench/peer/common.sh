# The workloads of bench/peer/ as bench/peer.sh and bench/count.sh use them:
# the tools they need, how they are built for both machines, how their output
# is checked. Sourced, not run; the script that sources it sets `root` (the
# project root) and `work` (its own temporary folder, removed on exit) first.

peer=$root/bench/peer
me=$(basename "$0")
dfrotz=$(command -v dfrotz || echo /usr/games/dfrotz)

die() {
  echo "$me: $*" >&2
  exit 1
}

# Installs those of the named Debian packages that are missing, through
# apt-get, as root or through sudo.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || die "missing packages: ${missing[*]} (run as root to install them)"
    as_root=(sudo)
  fi
  echo "$me: installing ${missing[*]}" >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# inform6 SOURCE OUTPUT [OPTION...]: compiles one workload, its messages kept
# in $work/inform.log and shown only when it fails.
inform() {
  local source=$1 output=$2
  shift 2
  if ! inform6 -w "$@" "$source" "$output" > "$work/inform.log" 2>&1 || [ ! -s "$output" ]; then
    cat "$work/inform.log" >&2
    die "inform6 could not compile $source"
  fi
}

# Builds the Glulx images $work/{cpu,text,parser,i7}.ulx.
build_glulx() {
  inform "$peer/cpu.inf" "$work/cpu.ulx" -G
  inform "$peer/text.inf" "$work/text.ulx" -G
  inform "$peer/parser.inf" "$work/parser.ulx" -G \
    +include_path="$root/games/lib,/usr/share/inform6/library"
  inform "$peer/i7-runtime.inf" "$work/i7.ulx" -G
}

# Builds the same programs for the Z-machine ($work/{cpu,text,parser}.z5 and
# $work/i7.z8) and the native cpu loops ($work/cpu).
build_peer() {
  inform "$peer/cpu.inf" "$work/cpu.z5" -v5
  inform "$peer/text.inf" "$work/text.z5" -v5
  inform "$peer/parser.inf" "$work/parser.z5" -v5 +include_path=/usr/share/inform6/library
  inform "$peer/i7-runtime-z.inf" "$work/i7.z8" -v8
  gcc -O2 -o "$work/cpu" "$peer/cpu.c" 2> "$work/gcc.log" || { cat "$work/gcc.log" >&2; die "gcc could not compile cpu.c"; }
}

# The digest of a workload's output, without the banner line that carries the
# serial number (the compile date of the library game).
digest() {
  sed '/Serial number/d' "$1" | sha256sum | cut -d' ' -f1
}

# The expected digest named $1 in expected.sha256.
expected_digest() {
  local d
  d=$(awk -v name="$1" '$2 == name { print $1 }' "$peer/expected.sha256")
  [ -n "$d" ] || die "no digest for $1 in $peer/expected.sha256"
  echo "$d"
}

# check_output WHO NAME OUTPUT INPUT: whether OUTPUT is what the interpreter
# WHO (vellum, dfrotz or native) must print for the workload or variant NAME
# read from INPUT. The cpu loops print three fixed lines on every machine.
# Vellum's other output must match its digest exactly. The peer's output
# wraps lines and leaves out bold text, so its text must hold the same words
# as Vellum's, and a game must have prompted once for every command and once
# more at the end of the input.
check_output() {
  local who=$1 name=$2 output=$3 input=$4
  case $who:$name in
    *:cpu*)
      [ "$(cat "$output")" = $'fib 10946\nprimes 1028\nsort 7412' ] ;;
    vellum:*)
      [ "$(digest "$output")" = "$(expected_digest "$name")" ] ;;
    dfrotz:text)
      [ "$(tr -s ' \n' '\n\n' < "$output" | sha256sum | cut -d' ' -f1)" = "$(expected_digest text-words)" ] ;;
    dfrotz:*)
      [ "$(grep -c '^>' "$output")" -eq $(($(wc -l < "$input") + 1)) ] ;;
    *)
      die "no check for $who:$name" ;;
  esac
}

# require_output WHO NAME OUTPUT INPUT: fails when OUTPUT is not what WHO must
# print, keeping the output outside the temporary folder for a look.
require_output() {
  check_output "$@" && return 0
  local kept
  kept=$(mktemp "${TMPDIR:-/tmp}/$2-$1.XXXXXX")
  cp "$3" "$kept"
  die "$1 printed the wrong output for the $2 workload (kept in $kept)"
}

# The workloads named in a comma-separated list, checked against the known ones.
pick_workloads() {
  local list=$1 known=$2 w
  for w in ${list//,/ }; do
    [[ " $known " == *" $w "* ]] || die "unknown workload $w (known: $known)"
    echo "$w"
  done
}
