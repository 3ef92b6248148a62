#!/bin/bash
# bash check_completion.sh SOURCE_DIR: the tools' bash completion offers the words each place expects.
set -u
source "$1/tools/sim/zelktcp-sim.bash"
source "$1/tools/host/zelktcp-host.bash"
failures=0

# expect FUNCTION "WORDS..." "WANTED..." ["UNWANTED..."]: completes the last of WORDS.
expect() {
    local function=$1 wanted=$3 unwanted=${4:-}
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local offered=" ${COMPREPLY[*]} " word
    for word in $wanted; do
        [[ $offered == *" $word "* ]] || { echo "'$2': $word not offered, got:$offered"; failures=$((failures + 1)); }
    done
    for word in $unwanted; do
        [[ $offered == *" $word "* ]] && { echo "'$2': $word offered, got:$offered"; failures=$((failures + 1)); }
    done
}

expect _zelktcp_sim "zelktcp-sim --" "--config --script --exit-on-eof --no-console --version --help"
expect _zelktcp_sim "zelktcp-sim --no" "--no-console" "--config"
expect _zelktcp_sim "zelktcp-sim --ht" "--http --http-token" "--config"
expect _zelktcp_host "zelktcp-host --" "--key-number --plain --key-file --json --timeout --version --help"
expect _zelktcp_host "zelktcp-host --key-number " "1 2" "--json"
expect _zelktcp_host "zelktcp-host --timeout 500 127.0.0.1:4001 " "identity version reader-id listen reset" "--json"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 version wr" "write-register" "version"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 buzzer " "1 2 3" "version"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 output " "on off"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 listen " "--seconds version"
exit $((failures > 0))
