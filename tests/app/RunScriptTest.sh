#!/usr/bin/env bash
# scripts/run.sh builds in the clone but starts the program in the caller's folder: a
# relative file name in its arguments is the caller's file, and the program's working folder
# is never the clone. Its dependencies, build and installs are stubbed: they are not this
# test's matter. Argument: the source folder.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone caller=$work/caller stubs=$work/stubs
mkdir -p "$clone/scripts" "$clone/build/release/Tessaly/app" "$caller/sub" "$stubs" "$work/home"
cp "$source_dir/scripts/run.sh" "$clone/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' > "$clone/scripts/install-deps.sh"
for tool in cmake sudo cmp update-mime-database update-desktop-database; do
  printf '#!/bin/sh\nexit 0\n' > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
# The program: the folder it started in, and the files its arguments name from there.
cat > "$clone/build/release/Tessaly/app/calvento" <<'PROGRAM'
#!/usr/bin/env bash
pwd -P > "$RUN_SCRIPT_RECORD"
for argument in "$@"; do
  case $argument in
    *://*|-*) echo "$argument" ;;
    *) realpath -m -- "$argument" ;;
  esac
done >> "$RUN_SCRIPT_RECORD"
PROGRAM
chmod +x "$clone/build/release/Tessaly/app/calvento"

(cd "$caller/sub" && HOME=$work/home PATH=$stubs:$PATH RUN_SCRIPT_RECORD=$work/record \
  bash ../../clone/scripts/run.sh vault.kdbx ../Family.kdbx "$caller/sub/Absolute.kdbx" otpauth://totp/A?secret=B)

here=$(cd "$caller/sub" && pwd -P)
expected=$(printf '%s\n' "$here" "$here/vault.kdbx" "$(dirname "$here")/Family.kdbx" "$here/Absolute.kdbx" \
  "otpauth://totp/A?secret=B")
if [ "$(cat "$work/record")" != "$expected" ]; then
  echo "run.sh started the program elsewhere or handed it other files:"
  echo "--- expected"; echo "$expected"
  echo "--- got"; cat "$work/record"
  exit 1
fi
echo "run.sh starts the program in the caller's folder with the caller's files"
