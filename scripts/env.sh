# The quick start's environment, sourced by run.sh (the daemon) and ctl.sh (the control tool), so
# that both read the sample configuration with every path under ./state.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORRERY_BUILD_DIR:-$root/build}
export ORRERY_STATE_DIR=${ORRERY_STATE_DIR:-$root/state}
export ORRERY_CONFIG_FILE="$root/etc/orreryd.ini"
export ORRERY_EXTENSIONS_DIR="$build/lib/orrery/extensions"
export ORRERY_DB_DIR=${ORRERY_DB_DIR:-$ORRERY_STATE_DIR/db}
export ORRERY_CACHE_DIR=${ORRERY_CACHE_DIR:-$ORRERY_STATE_DIR/cache}
export ORRERY_TMP_DIR=${ORRERY_TMP_DIR:-$ORRERY_STATE_DIR/tmp}
export ORRERY_LOG_FILE=${ORRERY_LOG_FILE:-$ORRERY_STATE_DIR/log/orreryd.log}
export ORRERY_SOCKET_FILE=${ORRERY_SOCKET_FILE:-$ORRERY_STATE_DIR/orreryd.sock}
# Code-trace dumps and their JSON traces.
export ORRERY_CT_DIR=${ORRERY_CT_DIR:-$ORRERY_STATE_DIR/codetracing}
# The listen addresses of the sample configuration: JSON-RPC over TCP and WebSocket, the node link.
export ORRERY_TCP_LISTEN=${ORRERY_TCP_LISTEN:-127.0.0.1:10093}
export ORRERY_WS_LISTEN=${ORRERY_WS_LISTEN:-127.0.0.1:10094}
export ORRERY_NODE_URI=${ORRERY_NODE_URI:-tcp://127.0.0.1:10090}
export ORRERY_NODE_PUB_URI=${ORRERY_NODE_PUB_URI:-tcp://127.0.0.1:10092}
