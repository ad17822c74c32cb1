# fish completion for tovalin-server
complete -c tovalin-server -f
complete -c tovalin-server -l repo -x -a '(__fish_complete_directories)' -d 'the git work tree to serve'
complete -c tovalin-server -l branch -x -d 'the branch to serve and commit to'
complete -c tovalin-server -l listen -x -d 'the address to listen on'
complete -c tovalin-server -l port -x -d 'the port (0 picks a free one)'
complete -c tovalin-server -l token-file -r -F -d 'where the bearer token is kept'
complete -c tovalin-server -l login -x -d 'the login reported to the tool'
complete -c tovalin-server -l tls-cert -r -F -d 'serve HTTPS with this certificate chain (PEM)'
complete -c tovalin-server -l tls-key -r -F -d 'the private key of the certificate (PEM)'
complete -c tovalin-server -l push -x -d 'push the branch to this git remote after each capture'
complete -c tovalin-server -l version -d 'print the version'
complete -c tovalin-server -s h -l help -d 'print the usage text'
