# bash completion of zelktcp-sim: its options, and files for --config, --script and --capture.
_zelktcp_sim() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    case $previous in
    -c | --config)
        COMPREPLY=($(compgen -f -X '!*.toml' -- "$current") $(compgen -d -- "$current"))
        return
        ;;
    -s | --script | --capture)
        COMPREPLY=($(compgen -f -- "$current"))
        return
        ;;
    esac
    COMPREPLY=($(compgen -W '-c --config -s --script --capture --exit-on-eof --keep-going --detail --readers --timestamps --http --http-token --no-console --version -h --help' -- "$current"))
}
complete -o filenames -F _zelktcp_sim zelktcp-sim
