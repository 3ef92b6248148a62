# bash completion of zelktcp-host: options before the commands, then the commands and their fixed words.
_zelktcp_host() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='identity identity-short version reader-id led buzzer output write-register load-defaults reset listen'
    local options='--key-number --plain --key-file --json --timeout --version -h --help'
    case $previous in
    --key-number)
        COMPREPLY=($(compgen -W '1 2' -- "$current"))
        return
        ;;
    --key-file)
        COMPREPLY=($(compgen -f -- "$current"))
        return
        ;;
    --timeout | --seconds) return ;;
    buzzer)
        COMPREPLY=($(compgen -W '1 2 3' -- "$current"))
        return
        ;;
    output)
        COMPREPLY=($(compgen -W 'on off' -- "$current"))
        return
        ;;
    led)
        COMPREPLY=($(compgen -W 'idle' -- "$current"))
        return
        ;;
    listen)
        COMPREPLY=($(compgen -W "--seconds $commands" -- "$current"))
        return
        ;;
    esac
    # Options come before the commands; the first word that is neither an option nor an option's value is
    # the endpoint, and the commands follow it.
    local i endpoint_seen=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --key-number | --key-file | --timeout) ((i++)) ;;
        -*) ;;
        *)
            endpoint_seen=1
            break
            ;;
        esac
    done
    if ((endpoint_seen)); then
        COMPREPLY=($(compgen -W "$commands" -- "$current"))
    else
        COMPREPLY=($(compgen -W "$options" -- "$current"))
    fi
}
complete -o filenames -F _zelktcp_host zelktcp-host
