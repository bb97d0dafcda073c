-- The control-plane tables the managed API reads and writes, as the tests' stand-in for the
-- control plane (which owns them in a deployment). Only the columns the statements name.
CREATE TYPE permission_types AS ENUM (
    'PUBLIC', 'USER_PRIVATE', 'USER_WITH_PUBLIC_READ', 'ROLE_PRIVATE', 'ROLE_WITH_PUBLIC_READ');

CREATE TABLE cx_organization (
    uuid uuid PRIMARY KEY,
    custom_path text UNIQUE,
    enc_key text,
    enc_tag text);

CREATE TABLE cx_roles (
    uuid uuid PRIMARY KEY,
    organization_uuid uuid,
    scopes jsonb);

CREATE TABLE cx_configuration_revisions (
    uuid uuid PRIMARY KEY,
    config_json jsonb NOT NULL);

CREATE TABLE cx_configurations (
    uuid uuid PRIMARY KEY,
    organization_uuid uuid NOT NULL,
    role_uuid uuid,
    enabled boolean NOT NULL DEFAULT true,
    production uuid REFERENCES cx_configuration_revisions (uuid),
    staging uuid REFERENCES cx_configuration_revisions (uuid),
    updated_at timestamptz NOT NULL DEFAULT clock_timestamp());

CREATE TABLE cx_module_revisions (
    uuid uuid PRIMARY KEY,
    spec_json jsonb);

CREATE TABLE cx_modules (
    uuid uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    handle text NOT NULL,
    organization_uuid uuid NOT NULL,
    enabled boolean NOT NULL DEFAULT true,
    production uuid REFERENCES cx_module_revisions (uuid),
    staging uuid REFERENCES cx_module_revisions (uuid),
    updated_at timestamptz NOT NULL DEFAULT clock_timestamp());

-- The key checks of the WebSocket gateway and the MQTT broker read a row's own identifier.
CREATE TABLE cx_api_keys (
    uuid uuid NOT NULL DEFAULT gen_random_uuid(),
    api_key uuid PRIMARY KEY,
    organization_uuid uuid NOT NULL,
    role_uuid uuid);

CREATE TABLE cx_variables (
    uuid uuid PRIMARY KEY,
    name text NOT NULL,
    description text,
    value text,
    value_staging text,
    value_production text,
    nonce text,
    nonce_staging text,
    nonce_production text,
    tag text,
    tag_staging text,
    tag_production text,
    encrypted boolean NOT NULL DEFAULT false,
    organization_uuid uuid NOT NULL,
    created_by_user_uuid uuid,
    owner_uuid uuid,
    last_edited_by_user_uuid uuid,
    permission permission_types NOT NULL,
    role_uuid uuid,
    CONSTRAINT role_uuid_to_roles FOREIGN KEY (role_uuid) REFERENCES cx_roles (uuid));

CREATE TABLE cx_audit_log (
    id bigserial PRIMARY KEY,
    organization_uuid uuid,
    actor_user_uuid uuid,
    action text NOT NULL,
    target_type text NOT NULL,
    target_uuid uuid,
    target_name text,
    created_at timestamptz NOT NULL DEFAULT now());

CREATE TABLE cx_test_requests (
    uuid uuid PRIMARY KEY,
    organization_uuid uuid NOT NULL,
    collection_uuid uuid,
    method text,
    url text,
    headers jsonb,
    query_params jsonb,
    body_type text,
    body text,
    auth jsonb,
    assertions jsonb);

CREATE TABLE cx_test_runs (
    uuid uuid PRIMARY KEY,
    request_uuid uuid NOT NULL,
    collection_uuid uuid,
    organization_uuid uuid NOT NULL,
    environment text,
    triggered_by text,
    triggered_by_user_uuid uuid,
    status text NOT NULL,
    http_status int,
    latency_ms int,
    response_size_bytes bigint,
    request_snapshot jsonb,
    response_headers jsonb,
    response_body text,
    response_truncated boolean,
    assertion_results jsonb,
    assertions_passed int,
    assertions_failed int,
    error text,
    started_at timestamptz,
    finished_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT clock_timestamp());
