# bash completion of zelktcp-host: its options before and after HOST:PORT, then the commands and their
# fixed words.
_zelktcp_host() {
    # bash splits HOST:PORT at the colon into three words (COMP_WORDBREAKS): join them again, so that the
    # endpoint counts as one word.
    local words=() cword=0 i joining=0
    for ((i = 0; i <= COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if ((i > 0)) && { ((joining)) || [[ $word =~ ^:+$ ]]; }; then
            words[-1]+=$word
            [[ $word =~ ^:+$ ]] && joining=1 || joining=0
        else
            words+=("$word")
            joining=0
        fi
    done
    cword=$((${#words[@]} - 1))
    local current=${words[cword]}
    local previous=${words[cword - 1]}
    local commands='identity identity-short version reader-id led buzzer output write-register load-defaults reset listen'
    local options='--key-number --plain --key-file --json --capture --timeout --version -h --help'
    case $previous in
    --key-number)
        COMPREPLY=($(compgen -W '1 2' -- "$current"))
        return
        ;;
    --key-file | --capture)
        COMPREPLY=($(compgen -f -- "$current"))
        return
        ;;
    --timeout | --seconds) return ;;
    esac
    # Options may come before and after the endpoint, the first word that is neither an option nor an
    # option's value; the next such word starts the commands, and the options end there.
    local endpoint_seen=0 commands_begun=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --key-number | --key-file | --capture | --timeout) ((i++)) ;;
        -*) ;;
        *)
            if ((endpoint_seen)); then
                commands_begun=1
                break
            fi
            endpoint_seen=1
            ;;
        esac
    done
    if ((commands_begun)); then
        case $previous in
        buzzer) COMPREPLY=($(compgen -W '1 2 3' -- "$current")) ;;
        output) COMPREPLY=($(compgen -W 'on off' -- "$current")) ;;
        led) COMPREPLY=($(compgen -W 'idle' -- "$current")) ;;
        listen) COMPREPLY=($(compgen -W "--seconds $commands" -- "$current")) ;;
        *) COMPREPLY=($(compgen -W "$commands" -- "$current")) ;;
        esac
    elif ((endpoint_seen)); then
        COMPREPLY=($(compgen -W "$options $commands" -- "$current"))
    elif [[ $current == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$current"))
    fi
}
complete -o filenames -F _zelktcp_host zelktcp-host
