# bash completion for tovalin-server
_tovalin_server() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

  case $prev in
    --repo)
      COMPREPLY=($(compgen -d -- "$cur"))
      return 0
      ;;
    --token-file | --tls-cert | --tls-key)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0
      ;;
    --push)
      local repo=.
      local i
      for ((i = 1; i < COMP_CWORD - 1; i++)); do
        [[ ${COMP_WORDS[i]} == --repo ]] && repo=${COMP_WORDS[i + 1]}
      done
      COMPREPLY=($(compgen -W "$(git -C "$repo" remote 2>/dev/null)" -- "$cur"))
      return 0
      ;;
    --branch | --listen | --port | --login)
      return 0
      ;;
  esac
  COMPREPLY=($(compgen -W "--repo --branch --listen --port --token-file --login --tls-cert --tls-key --push --version --help -h" -- "$cur"))
  return 0
}
complete -F _tovalin_server tovalin-server
