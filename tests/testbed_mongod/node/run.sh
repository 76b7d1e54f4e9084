#!/usr/bin/env bash
# Runs with_transaction.js: the official Node.js MongoDB driver against
# testbed-mongod. Usage: run.sh TESTBED_MONGOD THIRD_PARTY_DIR
# Node.js and the driver come from scripts/setup; without them the test
# fails and says so.
set -euo pipefail
binary="$1"
modules="$2/node/node_modules"
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed: run scripts/setup" >&2
  exit 1
fi
if [ ! -f "$modules/mongodb/package.json" ]; then
  echo "the Node.js MongoDB driver is missing from $modules: run scripts/setup" >&2
  exit 1
fi
exec node "$(dirname "$0")/with_transaction.js" "$binary" "$modules"
