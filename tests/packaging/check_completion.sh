#!/bin/bash
# bash check_completion.sh SOURCE_DIR: the tools' bash completion offers the words each place expects.
set -u
source "$1/tools/sim/zelktcp-sim.bash"
source "$1/tools/host/zelktcp-host.bash"
# File names are offered from the current directory.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch frames.pcapng readers.toml
failures=0

# expect FUNCTION "LINE" "WANTED..." ["UNWANTED..."]: completes the last word of LINE, split into words as
# bash splits them, at blanks and at colons. WANTED "-" asks for nothing at all to be offered.
expect() {
    local function=$1 wanted=$3 unwanted=${4:-}
    read -r -a COMP_WORDS <<<"${2//:/ : }"
    [[ $2 == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local offered=" ${COMPREPLY[*]} " word
    if [[ $wanted == - ]]; then
        ((${#COMPREPLY[@]} == 0)) || { echo "'$2': nothing wanted, got:$offered"; failures=$((failures + 1)); }
        return
    fi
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
expect _zelktcp_sim "zelktcp-sim --config " "readers.toml" "frames.pcapng --help"
expect _zelktcp_sim "zelktcp-sim --capture " "frames.pcapng readers.toml" "--help"
expect _zelktcp_sim "zelktcp-sim --http --http-token " "-"
expect _zelktcp_sim "zelktcp-sim --readers " "-"
expect _zelktcp_sim "zelktcp-sim --detail " "0 1 2 3" "--help"
expect _zelktcp_sim "zelktcp-sim --timestamps " "monotonic wall --http" "0"
expect _zelktcp_sim "zelktcp-sim --http 127.0.0.1:8080 --ht" "--http-token"

expect _zelktcp_host "zelktcp-host --" "--key-number --plain --key-file --json --capture --timeout --version --help"
expect _zelktcp_host "zelktcp-host " "-"
expect _zelktcp_host "zelktcp-host --key-number " "1 2" "--json"
expect _zelktcp_host "zelktcp-host --capture " "frames.pcapng" "--json identity"
expect _zelktcp_host "zelktcp-host --timeout 500 127.0.0.1:4001 " "identity version reader-id listen reset --json"
# The README's own form: options after HOST:PORT, before the commands.
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 --" "--key-number --json --capture --timeout" "identity"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 --key-number " "1 2" "identity"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 --capture " "frames.pcapng" "identity"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 --key-number 1 --capture f.pcapng --js" "--json"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 --json " "identity listen --capture --timeout"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 --timeout 900 li" "listen" "--json"
# From the first command on, only commands and their words.
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 version --" "-"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 version wr" "write-register" "version"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 version " "identity reset" "--json"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 buzzer " "1 2 3" "version"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 output " "on off"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 listen " "--seconds version"
expect _zelktcp_host "zelktcp-host 127.0.0.1:4001 listen --seconds " "-"
exit $((failures > 0))
