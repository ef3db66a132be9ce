#!/bin/sh
# Makes the test certificates and keys, written next to this script, with the
# openssl command-line tool (OpenSSL 3.0). Key generation is random, so the
# files are made once and committed; rerunning replaces every one of them.
#
# The certificate reader accepts one narrow shape, and every file here keeps
# to it unless its name says otherwise:
#   - RSA keys with e = 65537, signatures md5WithRSAEncryption;
#   - validity as UTCTime, so every date lies before 2050;
#   - names are compared as DER bytes, so they are PrintableString
#     (OpenSSL would write UTF8String without "string_mask = default");
#   - private keys as PKCS#1 "RSA PRIVATE KEY" PEM, encrypted ones with
#     DES-EDE3-CBC under the pass phrase in passphrase.txt.
# "openssl ca" is used rather than "openssl x509 -req" because it takes exact
# start and end dates, so the periods are known to the minute.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cd "$here"
printf '%s' 'test pass phrase' > passphrase.txt

# No x509_extensions in the CA section: a certificate signed without
# -extensions is then a version 1 certificate.
cat > "$tmp/openssl.cnf" <<EOF
[ ca ]
default_ca = ca_default

[ ca_default ]
database = $tmp/index.txt
new_certs_dir = $tmp/issued
serial = $tmp/serial
default_md = md5
policy = policy_anything
unique_subject = no
email_in_dn = no
copy_extensions = none
string_mask = default
utf8 = no

[ policy_anything ]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
emailAddress = optional

[ req ]
distinguished_name = req_dn
string_mask = default
utf8 = no

# The same request settings, but every name attribute that may be UTF8String
# becomes one (countryName stays PrintableString: OpenSSL forces that type).
[ req_utf8 ]
distinguished_name = req_dn
string_mask = utf8only
utf8 = yes

[ req_dn ]

[ ext_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ ext_leaf ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
mkdir "$tmp/issued"

fail() {
    echo "make.sh: $*" >&2
    exit 1
}

# newkey NAME BITS: NAME.key, plain PKCS#1, e = 65537, exactly BITS long.
newkey() {
    openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" \
        -pkeyopt rsa_keygen_pubexp:65537 -out "$tmp/$1.p8" 2>/dev/null
    openssl rsa -in "$tmp/$1.p8" -traditional -out "$1.key" 2>/dev/null
    got=$(openssl rsa -in "$1.key" -noout -text | sed -n 's/.*Private-Key: (\([0-9]*\) bit.*/\1/p')
    [ "$got" = "$2" ] || fail "$1.key has $got bits, not $2"
    openssl rsa -in "$1.key" -check -noout >/dev/null
}

# sign NAME SUBJECT ISSUER SERIAL START END EXTENSIONS DIGEST [REQSECTION]
# Makes NAME.pem for the key NAME.key. ISSUER is the base name of the
# issuing CA's files, or "self"; EXTENSIONS is a section of the config, or
# "none" for a version 1 certificate; START and END are YYMMDDHHMMSSZ.
# Each certificate gets a fresh database so that equal subjects never clash.
sign() {
    name=$1 subject=$2 issuer=$3 serial=$4 start=$5 end=$6 ext=$7 md=$8
    section=${9:-req}
    openssl req -config "$tmp/openssl.cnf" -section "$section" -new \
        -key "$name.key" -subj "$subject" -out "$tmp/$name.csr"
    printf '%s\n' "$serial" > "$tmp/serial"
    : > "$tmp/index.txt"
    if [ "$issuer" = self ]; then
        set -- -selfsign -keyfile "$name.key"
    else
        set -- -cert "$issuer.pem" -keyfile "$issuer.key"
    fi
    if [ "$ext" != none ]; then
        set -- "$@" -extensions "$ext"
    fi
    if ! openssl ca -config "$tmp/openssl.cnf" -batch -notext -preserveDN \
            -md "$md" -startdate "$start" -enddate "$end" "$@" \
            -in "$tmp/$name.csr" -out "$name.pem" > "$tmp/ca.log" 2>&1; then
        cat "$tmp/ca.log" >&2
        fail "could not sign $name.pem"
    fi
}

# encrypt NAME: NAME-enc.key, the same key under the pass phrase.
encrypt() {
    openssl rsa -in "$1.key" -traditional -des3 -passout file:passphrase.txt \
        -out "$1-enc.key" 2>/dev/null
}

org="/C=DE/O=Veilcastnet Test"
# 1995-01-01 00:00 to 2049-12-31 23:59: wide enough for any test run, and
# the end is the last minute that UTCTime can hold.
always_from=950101000000Z
always_to=491231235900Z
leaf_from=000101000000Z

# Trust anchors. ca-twin has ca's exact subject but another key, so a
# certificate from ca checked against ca-twin first fails on its signature.
newkey ca 2048
sign ca "$org/CN=Test CA" self 01 $always_from $always_to ext_ca md5
newkey other-ca 2048
sign other-ca "$org/CN=Other CA" self 02 $always_from $always_to ext_ca md5
newkey ca-twin 2048
sign ca-twin "$org/CN=Test CA" self 03 $always_from $always_to ext_ca md5
newkey expired-ca 2048
sign expired-ca "$org/CN=Expired CA" self 04 $always_from 011231235900Z ext_ca md5
# A 4096-bit CA makes 512-byte signatures, the longest the reader takes.
newkey ca4096 4096
sign ca4096 "$org/CN=Big CA" self 05 $always_from $always_to ext_ca md5

# The server's serial has its top bit set, so its DER INTEGER carries a
# leading zero byte that the reader must drop.
newkey server 2048
sign server "$org/CN=server.example" ca 9C3F21A0 $leaf_from $always_to ext_leaf md5
encrypt server
newkey client 1024
sign client "$org/CN=client.example" ca 1002 $leaf_from $always_to ext_leaf md5
encrypt client

# Periods entirely in the past and entirely in the future.
newkey expired 1024
sign expired "$org/CN=expired.example" ca 1003 960101000000Z 991231235900Z ext_leaf md5
newkey notyet 1024
sign notyet "$org/CN=notyet.example" ca 1004 450101000000Z $always_to ext_leaf md5

# Issuers the trust list of ca alone cannot vouch for.
newkey unknown-ca 1024
sign unknown-ca "$org/CN=server.example" other-ca 2001 $leaf_from $always_to ext_leaf md5
newkey by-expired-ca 1024
sign by-expired-ca "$org/CN=server.example" expired-ca 4001 $leaf_from $always_to ext_leaf md5
newkey by-ca4096 1024
sign by-ca4096 "$org/CN=server.example" ca4096 5001 $leaf_from $always_to ext_leaf md5

# Names the commonName check must refuse: the same text as UTF8String, a
# different letter case, and a second commonName next to a matching one.
newkey utf8-cn 1024
sign utf8-cn "$org/CN=server.example" ca 1005 $leaf_from $always_to ext_leaf md5 req_utf8
newkey case-cn 1024
sign case-cn "$org/CN=Server.Example" ca 1006 $leaf_from $always_to ext_leaf md5
newkey two-cn 1024
sign two-cn "$org/CN=server.example/CN=other.example" ca 1007 $leaf_from $always_to ext_leaf md5

newkey rsa512 512
sign rsa512 "$org/CN=small.example" ca 1008 $leaf_from $always_to ext_leaf md5
# Everything right but the signature algorithm.
newkey sha256 1024
sign sha256 "$org/CN=server.example" ca 1009 $leaf_from $always_to ext_leaf sha256
# No extensions: version 1, no version field at all. Its one-byte serial
# 0x80 needs a leading zero too.
newkey v1 1024
sign v1 "$org/CN=v1.example" ca 80 $leaf_from $always_to none md5

# A key block ahead of the certificate block in one text.
cat server.key server.pem > bundle.pem

# Checks on what was made.
pairs="ca:ca other-ca:other-ca ca-twin:ca-twin expired-ca:expired-ca
ca4096:ca4096 server:ca client:ca expired:ca notyet:ca unknown-ca:other-ca
by-expired-ca:expired-ca by-ca4096:ca4096 utf8-cn:ca case-cn:ca two-cn:ca
rsa512:ca sha256:ca v1:ca"
for pair in $pairs; do
    name=${pair%%:*} issuer=${pair#*:}
    text=$(openssl x509 -in "$name.pem" -noout -text)
    algorithm=$(printf '%s\n' "$text" | sed -n 's/^ *Signature Algorithm: //p' | head -n 1)
    want=md5WithRSAEncryption
    [ "$name" = sha256 ] && want=sha256WithRSAEncryption
    [ "$algorithm" = "$want" ] || fail "$name.pem is signed with $algorithm"
    printf '%s\n' "$text" | grep -q 'Public Key Algorithm: rsaEncryption' ||
        fail "$name.pem has no RSA key"
    printf '%s\n' "$text" | grep -q 'Exponent: 65537 ' || fail "$name.pem: exponent"
    # Every date must fit UTCTime.
    openssl asn1parse -in "$name.pem" | grep -q 'GENERALIZEDTIME' &&
        fail "$name.pem has a GeneralizedTime"
    # The certificate belongs to its key and verifies under its issuer
    # (level 0 because MD5 and 512-bit keys are refused otherwise; no time
    # check because some periods are meant to be over or not yet begun).
    [ "$(openssl x509 -in "$name.pem" -noout -modulus)" = \
      "$(openssl rsa -in "$name.key" -noout -modulus)" ] ||
        fail "$name.pem does not match $name.key"
    [ "$(openssl x509 -in "$name.pem" -noout -issuer)" = \
      "$(openssl x509 -in "$issuer.pem" -noout -subject | sed 's/^subject/issuer/')" ] ||
        fail "$name.pem is not issued by $issuer.pem"
    openssl verify -auth_level 0 -no_check_time -partial_chain \
        -CAfile "$issuer.pem" "$name.pem" >/dev/null ||
        fail "$name.pem does not verify under $issuer.pem"
    [ "$name" = v1 ] && continue
    printf '%s\n' "$text" | grep -q 'Version: 3 (0x2)' || fail "$name.pem is not version 3"
done

openssl x509 -in v1.pem -noout -text | grep -q 'Version: 1 (0x0)' ||
    fail "v1.pem is not version 1"
openssl asn1parse -in v1.pem | grep -q 'cont \[ 3 \]' && fail "v1.pem has extensions"

# Exact periods of the files whose tests depend on them.
period() {
    got=$(openssl x509 -in "$1.pem" -noout -startdate -enddate | tr '\n' ' ')
    [ "$got" = "notBefore=$2 notAfter=$3 " ] || fail "$1.pem runs $got"
}
period ca "Jan  1 00:00:00 1995 GMT" "Dec 31 23:59:00 2049 GMT"
period server "Jan  1 00:00:00 2000 GMT" "Dec 31 23:59:00 2049 GMT"
period expired "Jan  1 00:00:00 1996 GMT" "Dec 31 23:59:00 1999 GMT"
period notyet "Jan  1 00:00:00 2045 GMT" "Dec 31 23:59:00 2049 GMT"
period expired-ca "Jan  1 00:00:00 1995 GMT" "Dec 31 23:59:00 2001 GMT"

# String types of the names: PrintableString everywhere but utf8-cn.
openssl asn1parse -in server.pem | grep -q 'prim: PRINTABLESTRING *:server.example$' ||
    fail "server.pem: commonName is not a PrintableString"
openssl asn1parse -in server.pem | grep -q UTF8STRING && fail "server.pem holds a UTF8String"
openssl asn1parse -in utf8-cn.pem | grep -q 'prim: UTF8STRING *:server.example$' ||
    fail "utf8-cn.pem: commonName is not a UTF8String"
[ "$(openssl asn1parse -in two-cn.pem | grep -c ':commonName$')" = 3 ] ||
    fail "two-cn.pem: expected two subject commonNames and one issuer commonName"

# Serials with the top bit set are written with a leading zero byte.
openssl asn1parse -in server.pem | grep -q 'l= *5 prim: INTEGER *:9C3F21A0$' ||
    fail "server.pem: serial not 00 9C 3F 21 A0"
openssl asn1parse -in v1.pem | grep -q 'l= *2 prim: INTEGER *:80$' ||
    fail "v1.pem: serial not 00 80"

# 512 signature bytes plus the unused-bits byte.
openssl asn1parse -in by-ca4096.pem | tail -n 1 | grep -q 'l= *513 prim: BIT STRING' ||
    fail "by-ca4096.pem: signature is not 512 bytes"

# Same subject, different key.
[ "$(openssl x509 -in ca-twin.pem -noout -subject)" = \
  "$(openssl x509 -in ca.pem -noout -subject)" ] || fail "ca-twin.pem: subject differs"
[ "$(openssl x509 -in ca-twin.pem -noout -modulus)" != \
  "$(openssl x509 -in ca.pem -noout -modulus)" ] || fail "ca-twin.pem: same key as ca.pem"

# Encrypted keys: triple-DES headers, and the pass phrase opens them to the
# plain key.
for name in server client; do
    grep -q '^Proc-Type: 4,ENCRYPTED$' "$name-enc.key" || fail "$name-enc.key: Proc-Type"
    grep -q '^DEK-Info: DES-EDE3-CBC,[0-9A-F]\{16\}$' "$name-enc.key" ||
        fail "$name-enc.key: DEK-Info"
    [ "$(openssl rsa -in "$name-enc.key" -passin file:passphrase.txt -traditional 2>/dev/null)" = \
      "$(cat "$name.key")" ] || fail "$name-enc.key does not hold $name.key"
done

# Every key file is a PKCS#1 block.
for key in *.key; do
    head -n 1 "$key" | grep -q '^-----BEGIN RSA PRIVATE KEY-----$' || fail "$key is not PKCS#1"
done

echo "credentials made and checked"
