# bash completion for tovalin
_tovalin() {
  local cur prev words cword
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

  # Find the command word: the first word that is not a global option or
  # the value of one.
  local i=1 command=""
  while ((i < COMP_CWORD)); do
    case ${COMP_WORDS[i]} in
      --url | --token) ((i += 2)) ;;
      *)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  case $prev in
    --url | --token)
      [[ -z $command ]] && return 0
      ;;
    --os)
      if [[ $command == apply || $command == capture || $command == snapshot || $command == add || $command == diff ]]; then
        COMPREPLY=($(compgen -W "omarchy macos ubuntu" -- "$cur"))
        return 0
      fi
      ;;
  esac

  case $command in
    "")
      COMPREPLY=($(compgen -W "login logout status whoami version apply capture snapshot add diff restore setup help --url --token --help" -- "$cur"))
      ;;
    apply)
      COMPREPLY=($(compgen -W "--os --dry-run -n --prune --skip-packages --skip-dotfiles --skip-setup" -- "$cur"))
      ;;
    capture | snapshot)
      COMPREPLY=($(compgen -W "--os --merge -m --replace-packages --skip-packages --skip-dotfiles --dry-run -n --force --allow-secret" -- "$cur"))
      ;;
    add)
      # Files below the flags: what add takes is paths.
      if [[ $prev == --allow-secret || $cur != -* ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      else
        COMPREPLY=($(compgen -W "--os --dry-run -n --allow-secret" -- "$cur"))
      fi
      ;;
    diff)
      COMPREPLY=($(compgen -W "--os --skip-packages" -- "$cur"))
      ;;
    restore)
      [[ $prev == --run ]] && return 0
      COMPREPLY=($(compgen -W "--run --list --dry-run -n --force" -- "$cur"))
      ;;
    help)
      ((COMP_CWORD == i + 1)) &&
        COMPREPLY=($(compgen -W "login logout status whoami version apply capture snapshot add diff restore setup" -- "$cur"))
      ;;
  esac
  return 0
}
complete -F _tovalin tovalin
