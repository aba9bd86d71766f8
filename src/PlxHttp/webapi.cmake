# The API responder, the stored-document reader and the removal of expired documents.
target_sources(pellix_webapi PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DocumentExpiry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpScardResponse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlxFileResponse.cpp
)
