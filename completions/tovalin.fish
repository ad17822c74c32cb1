# fish completion for tovalin
set -l commands login logout status whoami version apply capture snapshot add diff restore setup help

complete -c tovalin -f
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -l url -r -d 'Tovalin base URL'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -l token -r -d 'bearer token'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'print the usage text'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a login -d 'authenticate (opens the token page, then paste)'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a logout -d 'remove the saved token'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a 'status whoami' -d 'show the account and the bound repo'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a version -d 'print the version'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a apply -d 'set this machine up from the bound repo'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a 'capture snapshot' -d 'snapshot this machine back to the repo'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a add -d 'start tracking files of the home as new dotfiles'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a diff -d 'show how the dotfiles and packages differ from the repo'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a restore -d 'undo the last apply from the backup history'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a setup -d 'open the web page to bind / change the repo'
complete -c tovalin -n "not __fish_seen_subcommand_from $commands" -a help -d 'print the usage text'

complete -c tovalin -n "__fish_seen_subcommand_from help" -a 'login logout status whoami version apply capture snapshot add diff restore setup' -d "show that command's flags and an example"
complete -c tovalin -n "__fish_seen_subcommand_from apply capture snapshot add diff" -l os -x -a 'omarchy macos ubuntu' -d 'override OS detection'
complete -c tovalin -n "__fish_seen_subcommand_from apply" -s n -l dry-run -d 'print what would happen, change nothing'
complete -c tovalin -n "__fish_seen_subcommand_from apply" -l prune -d 'also list installed packages not in the repo'
complete -c tovalin -n "__fish_seen_subcommand_from apply capture snapshot diff" -l skip-packages -d 'leave out packages'
complete -c tovalin -n "__fish_seen_subcommand_from apply capture snapshot" -l skip-dotfiles -d 'leave out dotfiles'
complete -c tovalin -n "__fish_seen_subcommand_from apply" -l skip-setup -d 'do not run the setup script'
complete -c tovalin -n "__fish_seen_subcommand_from capture snapshot" -s m -l merge -d 'union packages into the existing list'
complete -c tovalin -n "__fish_seen_subcommand_from capture snapshot" -l replace-packages -d 'send the whole inventory as the package list'
complete -c tovalin -n "__fish_seen_subcommand_from capture snapshot" -s n -l dry-run -d 'print what would be sent, send nothing'
complete -c tovalin -n "__fish_seen_subcommand_from capture snapshot" -l force -d "send this machine's version of conflicting dotfiles"
complete -c tovalin -n "__fish_seen_subcommand_from capture snapshot" -l allow-secret -r -F -d 'send this file though it holds a secret'
complete -c tovalin -n "__fish_seen_subcommand_from add" -F
complete -c tovalin -n "__fish_seen_subcommand_from add" -s n -l dry-run -d 'print what would be sent, send nothing'
complete -c tovalin -n "__fish_seen_subcommand_from add" -l allow-secret -r -F -d 'send this file though it holds a secret'
complete -c tovalin -n "__fish_seen_subcommand_from restore" -l run -x -d 'undo that earlier run instead'
complete -c tovalin -n "__fish_seen_subcommand_from restore" -l list -d 'list the runs and what each changed'
complete -c tovalin -n "__fish_seen_subcommand_from restore" -s n -l dry-run -d 'print what would be restored, change nothing'
complete -c tovalin -n "__fish_seen_subcommand_from restore" -l force -d 'restore files changed since, keeping them first'
