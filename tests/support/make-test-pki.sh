#!/bin/sh
# Makes the tests' throw-away authority and the site certificates it signed,
# with the host's openssl, into the folder given (made anew each time). No
# store knows the authority; its key lives in the build folder only.
#   ca.pem                     the authority
#   other-ca.pem               another authority, which signed nothing here
#   site.key                   the one key of every site certificate
#   <name>.pem                 a site certificate, then the authority: the
#                              chain a TLS server sends
#   site                       for 127.0.0.1 and localhost
#   other                      for elsewhere.example only
#   expired                    for 127.0.0.1, valid for one day in 2020
#   revocation-unreachable     for 127.0.0.1, its revocation list on a port
#                              of loopback where nothing listens
set -eu
openssl=${OPENSSL:-openssl}
dir=$1
rm -rf "$dir.tmp"
mkdir -p "$dir.tmp/issued"
cd "$dir.tmp"

: >index.txt
echo 1000 >serial
cat >pki.cnf <<'EOF'
[ca]
default_ca = authority

[authority]
database = index.txt
serial = serial
new_certs_dir = issued
certificate = ca.pem
private_key = ca.key
default_md = sha256
default_days = 3650
policy = any_name
unique_subject = no
copy_extensions = none

[any_name]
commonName = supplied

[req]
distinguished_name = name
prompt = no
[name]
commonName = site

[authority_cert]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[site]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1, DNS:localhost

[other]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:elsewhere.example

[revocation_unreachable]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1, DNS:localhost
# Port 1 of loopback: nothing listens there, and the address never leaves
# the machine.
crlDistributionPoints = URI:http://127.0.0.1:1/authority.crl
EOF

ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# shellcheck disable=SC2086
"$openssl" req -x509 $ec -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Throw-away test authority" \
    -config pki.cnf -extensions authority_cert 2>/dev/null
# shellcheck disable=SC2086
"$openssl" req -x509 $ec -keyout other-ca.key -out other-ca.pem -days 3650 -subj "/CN=Other test authority" \
    -config pki.cnf -extensions authority_cert 2>/dev/null
# shellcheck disable=SC2086
"$openssl" req -new $ec -keyout site.key -out site.csr -config pki.cnf 2>/dev/null

issue() { # name extensions [openssl ca options]
    name=$1 extensions=$2
    shift 2
    "$openssl" ca -batch -notext -config pki.cnf -extensions "$extensions" -in site.csr -out "$name.crt" "$@" \
        2>/dev/null
    cat "$name.crt" ca.pem >"$name.pem"
}
issue site site
issue other other
issue expired site -startdate 20200101000000Z -enddate 20200102000000Z
issue revocation-unreachable revocation_unreachable

rm -rf "$dir"
mv "$dir.tmp" "$dir"
