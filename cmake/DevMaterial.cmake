# SPDX-License-Identifier: Apache-2.0
# Development certificate material, made with the openssl command into the build tree when no
# deployment values are given. Nothing of it is committed.
#  dev/root-ca.pem, dev/root-ca.key       test root CA
#  dev/intermediate.pem, .key             intermediate CA, issued by the root
#  dev/provisioned/cert.txt               leaf for the local host name (+ 127.0.0.1, localhost), then intermediate
#  dev/provisioned/pkey.txt               the leaf's 4096-bit RSA key, PKCS#1 PEM
#  dev/signing-private.pem, -public.pem   P-384 key pair for domain statements
find_program(OPENSSL_EXE openssl REQUIRED)
set(QUILDO_DEV_DIR ${CMAKE_BINARY_DIR}/dev)
set(QUILDO_DEV_MATERIAL OFF)

function(_quildo_openssl)
  execute_process(COMMAND ${OPENSSL_EXE} ${ARGN} WORKING_DIRECTORY ${QUILDO_DEV_DIR}
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${_err}")
  endif()
endfunction()

if(QUILDO_PROVISIONED_DIR STREQUAL "" OR QUILDO_PUBLIC_KEY_FILE STREQUAL "")
  set(QUILDO_DEV_MATERIAL ON)
  file(MAKE_DIRECTORY ${QUILDO_DEV_DIR}/provisioned)
  if(NOT EXISTS ${QUILDO_DEV_DIR}/stamp-${QUILDO_LOCAL_HOSTNAME})
    file(WRITE ${QUILDO_DEV_DIR}/root.cnf "[req]\ndistinguished_name=dn\n[dn]\n[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n")
    file(WRITE ${QUILDO_DEV_DIR}/inter.ext "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    file(WRITE ${QUILDO_DEV_DIR}/leaf.ext "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:${QUILDO_LOCAL_HOSTNAME},DNS:localhost,IP:127.0.0.1\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    _quildo_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root-ca.key
                    -out root-ca.pem -days 3650 -subj "/CN=Quildo Development Root CA"
                    -config root.cnf -extensions v3_ca)
    _quildo_openssl(req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout intermediate.key
                    -out intermediate.csr -subj "/CN=Quildo Development Intermediate CA")
    _quildo_openssl(x509 -req -in intermediate.csr -CA root-ca.pem -CAkey root-ca.key -CAcreateserial
                    -out intermediate.pem -days 3650 -extfile inter.ext)
    _quildo_openssl(genrsa -traditional -out leaf.key 4096)
    _quildo_openssl(req -new -key leaf.key -out leaf.csr -subj "/CN=${QUILDO_LOCAL_HOSTNAME}")
    _quildo_openssl(x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial
                    -out leaf.pem -days 825 -extfile leaf.ext)
    file(READ ${QUILDO_DEV_DIR}/leaf.pem _leaf)
    file(READ ${QUILDO_DEV_DIR}/intermediate.pem _inter)
    file(WRITE ${QUILDO_DEV_DIR}/provisioned/cert.txt "${_leaf}${_inter}")
    file(COPY_FILE ${QUILDO_DEV_DIR}/leaf.key ${QUILDO_DEV_DIR}/provisioned/pkey.txt)
    _quildo_openssl(ecparam -name secp384r1 -genkey -noout -out signing-private.pem)
    _quildo_openssl(ec -in signing-private.pem -pubout -out signing-public.pem)
    file(WRITE ${QUILDO_DEV_DIR}/stamp-${QUILDO_LOCAL_HOSTNAME} "")
  endif()
endif()

if(QUILDO_PROVISIONED_DIR STREQUAL "")
  set(QUILDO_PROVISIONED_DIR_EFFECTIVE ${QUILDO_DEV_DIR}/provisioned)
else()
  set(QUILDO_PROVISIONED_DIR_EFFECTIVE ${QUILDO_PROVISIONED_DIR})
endif()
# The program finds its material at ../share/quildo/provisioned beside its own folder, in the build
# tree as in an installed (and perhaps moved) tree.
file(COPY ${QUILDO_PROVISIONED_DIR_EFFECTIVE}/cert.txt ${QUILDO_PROVISIONED_DIR_EFFECTIVE}/pkey.txt
     DESTINATION ${CMAKE_BINARY_DIR}/share/quildo/provisioned)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILDO_PROVISIONED_DIR_EFFECTIVE}/cert.txt
             ${QUILDO_PROVISIONED_DIR_EFFECTIVE}/pkey.txt)
if(QUILDO_DEV_MATERIAL)
  message(WARNING "This is a DEVELOPMENT build: without QUILDO_PROVISIONED_DIR and QUILDO_PUBLIC_KEY_FILE it "
                  "makes a throw-away CA, TLS key and domain-signing key in ${QUILDO_DEV_DIR}, compiles in "
                  "the test hooks (QUILDO_TEST_* environment variables) and installs the development root CA. "
                  "Do not ship it; a deployment build passes both settings.")
endif()
if(QUILDO_PUBLIC_KEY_FILE STREQUAL "")
  set(QUILDO_PUBLIC_KEY_FILE_EFFECTIVE ${QUILDO_DEV_DIR}/signing-public.pem)
else()
  set(QUILDO_PUBLIC_KEY_FILE_EFFECTIVE ${QUILDO_PUBLIC_KEY_FILE})
endif()
file(READ ${QUILDO_PUBLIC_KEY_FILE_EFFECTIVE} QUILDO_PUBLIC_KEY_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILDO_PUBLIC_KEY_FILE_EFFECTIVE})
