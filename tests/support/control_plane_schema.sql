-- The control-plane tables that the managed scheduler and the managed resumer read and write, with
-- the columns they use. The control plane owns their real definitions; tests create these in a
-- private database.
CREATE TABLE IF NOT EXISTS cx_configurations (
  uuid UUID PRIMARY KEY,
  organization_uuid UUID NOT NULL,
  enabled BOOLEAN NOT NULL DEFAULT true,
  production UUID,
  staging UUID,
  beta UUID
);
CREATE TABLE IF NOT EXISTS cx_configuration_revisions (
  uuid UUID PRIMARY KEY,
  configuration_uuid UUID,
  config_json JSONB NOT NULL
);
CREATE TABLE IF NOT EXISTS cx_scheduler_jobs (
  uuid UUID PRIMARY KEY,
  config_uuid UUID NOT NULL,
  organization_uuid UUID NOT NULL,
  revision_uuid UUID NOT NULL,
  environment TEXT NOT NULL,
  interface_name TEXT NOT NULL,
  next_run TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS cx_scheduler_job_runs (
  uuid UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  job_uuid UUID NOT NULL,
  organization_uuid UUID,
  run_group_uuid UUID,
  scheduled_at TIMESTAMPTZ NOT NULL,
  scheduled_by TEXT,
  target_worker TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempt INTEGER NOT NULL DEFAULT 0,
  started_at TIMESTAMPTZ,
  finished_at TIMESTAMPTZ,
  error TEXT,
  failure_type TEXT,
  result_size_bytes BIGINT,
  http_status_code SMALLINT
);
