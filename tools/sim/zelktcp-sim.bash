# bash completion of zelktcp-sim: its options, files for --config, --script and --capture, and the values
# of the options that take one.
_zelktcp_sim() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    local options='-c --config -s --script --capture --exit-on-eof --keep-going --detail --readers --timestamps --http --http-token --no-console --version -h --help'
    case $previous in
    -c | --config)
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$current") $(compgen -d -- "$current"))
        return
        ;;
    -s | --script | --capture)
        COMPREPLY=($(compgen -f -- "$current"))
        return
        ;;
    --detail)
        COMPREPLY=($(compgen -W '0 1 2 3' -- "$current"))
        return
        ;;
    # A token or a set of readers is the user's own: nothing to offer.
    --http-token | --readers) return ;;
    # Its value may be left out, so an option may come next.
    --timestamps)
        COMPREPLY=($(compgen -W "monotonic wall $options" -- "$current"))
        return
        ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$current"))
}
complete -o filenames -F _zelktcp_sim zelktcp-sim
